// The modules that fill the app's commands, made and registered in one place.
#pragma once

#include <memory>

#include "app/core/command.hpp"
#include "app/shell/commands.hpp"

namespace j8::app::shell {

class Modules {
 public:
  virtual ~Modules() = default;
  // Ends the modules' children and tasks; idempotent.
  virtual void shutdown() = 0;
};

std::unique_ptr<Modules> register_modules(CommandTable& table, AppContext& app, ShellCommands& shell);

}  // namespace j8::app::shell
