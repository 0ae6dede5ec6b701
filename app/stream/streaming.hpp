// The desktop app's streaming side: the stream viewer's sessions and control
// channel, pairing with a host, the clipboard and voice helpers, the
// streaming set-up of this computer and Wake-on-LAN. No GTK here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/command.hpp"
#include "app/stream/host_link.hpp"

namespace j8::app::stream {

struct State;

struct StreamingOptions {
  // The app's resource folder (the shell records it at start); the first
  // place the viewer is looked for.
  std::optional<std::filesystem::path> resource_dir;
  // The app's configuration folder; default $XDG_CONFIG_HOME (or ~/.config)
  // joined with "ded.i8.stream".
  std::optional<std::filesystem::path> config_dir;
  // The `j8` program the helpers and the tailnet pairing run; default the
  // app's own lookup.
  std::function<std::optional<std::filesystem::path>()> j8_program;
  // Requests to daemons; default the app's daemon link.
  HostLink links;
};

class Streaming {
 public:
  explicit Streaming(AppContext& app, StreamingOptions options = {});
  ~Streaming();
  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;

  void register_commands(CommandTable& table);
  // Ends every viewer and helper with its process group; idempotent.
  void shutdown();
  // The one line of JSON `j8_remote --self-check` prints.
  std::string self_check() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace j8::app::stream
