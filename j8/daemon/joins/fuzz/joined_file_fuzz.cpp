// Reads arbitrary bytes as joined.json, with the state integrity key and
// without: the load must refuse or take the file, never crash or hang.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/joins/joined_store.hpp"

namespace {

// Removed when the run ends (libFuzzer ends it with exit()).
const std::filesystem::path& folder() {
  static const j8::fs::test::TempDir dir;
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto key = [] {
    auto k = std::make_shared<j8::daemon::security::StateIntegrity>();
    k->key.fill(7);
    return std::shared_ptr<const j8::daemon::security::StateIntegrity>(k);
  }();
  const auto path = folder() / "joined.json";
  for (auto with_key : {key, std::shared_ptr<const j8::daemon::security::StateIntegrity>()}) {
    std::filesystem::remove(path.string() + ".tampered");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ::chmod(path.c_str(), 0600);
    auto store = j8::daemon::joins::JoinedStore::load(path, with_key);
    for (const auto& [name, entry] : store->list()) {
      (void)store->find_for_caller(name, entry.stable_id);
      (void)store->fingerprint_in_use(entry.approver_fingerprint, "");
    }
  }
  return 0;
}
