// The state-integrity key the joins tests sign their files with.
#pragma once

#include <memory>

#include "j8/daemon/security/integrity.hpp"

inline std::shared_ptr<const j8::daemon::security::StateIntegrity> test_key() {
  auto k = std::make_shared<j8::daemon::security::StateIntegrity>();
  k->key.fill(7);
  return k;
}
