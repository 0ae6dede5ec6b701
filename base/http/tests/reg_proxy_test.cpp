/*
 * Checks how the text of a Windows registry query is turned into the proxy address for HTTPS. One
 * test reads single values out of such text; the other wraps an enable flag and a server string in
 * a sample answer and compares the address found, or its absence.
 */
#include "base/http/reg_proxy.hpp"

#include <gtest/gtest.h>

namespace {

// An empty `server` leaves the ProxyServer line out altogether, so that case tests a missing value
// and not a blank one.
std::string settings(const std::string& enable, const std::string& server) {
  return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
         "    CertificateRevocation    REG_DWORD    0x1\r\n"
         "    ProxyEnable    REG_DWORD    " + enable + "\r\n" +
         (server.empty() ? "" : "    ProxyServer    REG_SZ    " + server + "\r\n") + "\r\n";
}

TEST(RegProxy, ValuesOfTheQueryOutput) {
  // Tabs and spaces both separate the columns, and the two spaces inside the value come back as
  // one.
  std::string out = "  ProxyOverride\tREG_SZ\t<local>;  *.corp\r\n  Empty    REG_SZ\r\n";
  EXPECT_EQ(j8::http::proxy_reg_value(out, "ProxyOverride"), "<local>; *.corp");
  // A name listed without data gives an empty string, which differs from the nullopt of an absent
  // name.
  EXPECT_EQ(j8::http::proxy_reg_value(out, "Empty"), "");
  EXPECT_EQ(j8::http::proxy_reg_value(out, "proxyoverride"), std::nullopt);
  EXPECT_EQ(j8::http::proxy_reg_value(out, "Missing"), std::nullopt);
}

// The port is read as a number from 1 to 65535 and written anew: "proxy:+08080" becomes
// "proxy:8080", while a second plus sign refuses the whole address. In a per-scheme list only a
// lower-case https entry counts.
TEST(RegProxy, TheHttpsProxy) {
  struct Case {
    std::string enable, server;
    std::optional<std::string> want;
  } cases[] = {
      {"0x1", "proxy.corp:8080", "proxy.corp:8080"},
      {"1", "http://proxy.corp:8080/", "proxy.corp:8080"},
      {"0x1", "http://http://https://proxy.corp:8080//", "proxy.corp:8080"},
      {"0x0", "proxy.corp:8080", std::nullopt},
      {"0x1", "", std::nullopt},
      {"0x1", "http=web:80;https=secure:443;ftp=f:21", "secure:443"},
      {"0x1", "http=web:80; ftp=f:21", std::nullopt},
      {"0x1", "[::1]:3128", "[::1]:3128"},
      {"0x1", "proxy:0", std::nullopt},
      {"0x1", "proxy:65536", std::nullopt},
      {"0x1", "proxy", std::nullopt},
      {"0x1", ":8080", std::nullopt},
      {"0x1", "proxy:+08080", "proxy:8080"},
      {"0x1", "proxy:00000000080", "proxy:80"},
      {"0x1", "proxy:+", std::nullopt},
      {"0x1", "proxy:++80", std::nullopt},
      {"0x1", "proxy:-80", std::nullopt},
      {"0x1", "proxy:99999999999999999999", std::nullopt},
      {"0x1", "https://[fe80::1]:3128/", "[fe80::1]:3128"},
      {"0x1", "  http=web:80 ;  https=secure:443  ", "secure:443"},
      {"0x1", "http=web:80;HTTPS=secure:443", std::nullopt},
      {"0x1", "pro xy:80", std::nullopt},
      {"0x1", "bad/host:80", std::nullopt},
      {"0x1", std::string(254, 'a') + ":80", std::nullopt},
      {"0x1", std::string(253, 'a') + ":80", std::string(253, 'a') + ":80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(j8::http::proxy_from_reg_output(settings(c.enable, c.server)), c.want) << c.enable << " " << c.server;
  }
}

}  // namespace
