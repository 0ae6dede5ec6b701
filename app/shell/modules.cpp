#include "app/shell/modules.hpp"

namespace j8::app::shell {

namespace {

class AppModules : public Modules {
 public:
  AppModules(AppContext& app, ShellCommands& shell) : app_(app), shell_(shell) {}
  void register_commands(CommandTable& table) { shell_.register_commands(table); }
  void shutdown() override { shell_.shutdown(); }

 private:
  AppContext& app_;
  ShellCommands& shell_;
};

}  // namespace

std::unique_ptr<Modules> register_modules(CommandTable& table, AppContext& app, ShellCommands& shell) {
  auto modules = std::make_unique<AppModules>(app, shell);
  modules->register_commands(table);
  return modules;
}

}  // namespace j8::app::shell
