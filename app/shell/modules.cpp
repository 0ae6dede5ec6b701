#include "app/shell/modules.hpp"

#include "app/bridge/bridge.hpp"

namespace j8::app::shell {

namespace {

class AppModules : public Modules {
 public:
  AppModules(AppContext& app, ShellCommands& shell) : shell_(shell), bridge_(app) {}
  void register_commands(CommandTable& table) {
    shell_.register_commands(table);
    bridge_.register_commands(table);
  }
  void shutdown() override {
    bridge_.shutdown();
    shell_.shutdown();
  }

 private:
  ShellCommands& shell_;
  bridge::Bridge bridge_;
};

}  // namespace

std::unique_ptr<Modules> register_modules(CommandTable& table, AppContext& app, ShellCommands& shell) {
  auto modules = std::make_unique<AppModules>(app, shell);
  modules->register_commands(table);
  return modules;
}

}  // namespace j8::app::shell
