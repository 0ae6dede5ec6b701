/*
 * Builds the bridge, transfer and streaming modules around one AppContext and adds their commands,
 * together with the shell's, to a single CommandTable. The caller owns the returned object, while
 * the shell is only referenced and has to outlive it.
 */
#include "app/shell/modules.hpp"

#include "app/bridge/bridge.hpp"
#include "app/stream/streaming.hpp"
#include "app/xfer/xfer.hpp"

namespace j8::app::shell {

namespace {

class AppModules : public Modules {
 public:
  AppModules(AppContext& app, ShellCommands& shell)
      : shell_(shell), bridge_(app), transfers_(app), streaming_(app, {.resource_dir = shell.places().resources}) {}
  void register_commands(CommandTable& table) {
    shell_.register_commands(table);
    bridge_.register_commands(table);
    transfers_.register_commands(table);
    streaming_.register_commands(table);
  }
  // Viewers and helpers first: they may still be reading what the bridge
  // serves.
  void shutdown() override {
    streaming_.shutdown();
    transfers_.shutdown();
    bridge_.shutdown();
    shell_.shutdown();
  }

 private:
  ShellCommands& shell_;
  // Members are destroyed in reverse order, so streaming goes first and the bridge last, the same
  // order shutdown() uses.
  bridge::Bridge bridge_;
  xfer::Transfers transfers_;
  stream::Streaming streaming_;
};

}  // namespace

std::unique_ptr<Modules> register_modules(CommandTable& table, AppContext& app, ShellCommands& shell) {
  auto modules = std::make_unique<AppModules>(app, shell);
  modules->register_commands(table);
  return modules;
}

}  // namespace j8::app::shell
