// The shell's own commands: set-up of j8 and the daemon, the local and
// platform questions, the start-at-login item, the add-computer line and
// the tray's lines. The window system's part comes through Desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/core/command.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/texts.hpp"

namespace j8::app::shell {

// What the commands need of the desktop; called on the main thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void set_tray(const TrayTexts& texts) = 0;
  // Throws CommandError when the notification cannot be shown.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The autostart entry of the start-at-login item
// ($XDG_CONFIG_HOME/autostart/j8-remote.desktop).
std::filesystem::path autostart_entry_path();
std::string autostart_entry_text(const std::filesystem::path& program);
bool login_item_enabled(const std::filesystem::path& entry);

// This computer's name: `hostname`, /etc/hostname, COMPUTERNAME, HOSTNAME,
// else "this machine".
std::string local_hostname();

class ShellCommands {
 public:
  ShellCommands(AppContext& app, Desktop* desktop, SetupPlaces places, std::filesystem::path exe_dir);
  void register_commands(CommandTable& table);
  void shutdown() {}
  const SetupPlaces& places() const { return places_; }

 private:
  AppContext& app_;
  Desktop* desktop_;
  SetupPlaces places_;
  std::filesystem::path exe_dir_;
};

}  // namespace j8::app::shell
