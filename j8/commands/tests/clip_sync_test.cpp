/*
 * Checks which URLs loopback_port accepts and the port it reads from them.
 */
#include <gtest/gtest.h>

#include "j8/commands/media_commands.hpp"

namespace j8::commands {
namespace {

TEST(ClipSync, LoopbackPort) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7313/v1/clipboard/sync", 7313},
      {"http://127.0.0.1:7314/v1/connect/dial/abc/v1/clipboard/sync", 7314},
      {"http://127.0.0.1:+80?x=1", 80},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:065535/", 65535},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:/v1", std::nullopt},
      {"http://127.0.0.1:+/v1", std::nullopt},
      {"http://127.0.0.1:-1/v1", std::nullopt},
      {"http://127.0.0.1:80x/v1", std::nullopt},
      {"http://100.64.0.2:7313/v1/clipboard/sync", std::nullopt},
      {"ws://127.0.0.1:7313/v1/clipboard/sync", std::nullopt},
      {"http://127.0.0.10:7313/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_port(c.url), c.port) << c.url;
}

}  // namespace
}  // namespace j8::commands
