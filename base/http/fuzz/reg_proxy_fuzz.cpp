// Reads arbitrary bytes as `reg query` output: the readers must answer
// (a proxy or none), never crash or throw, and a proxy they give is a host,
// a colon and a port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http/reg_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  j8::http::proxy_reg_value(text, "ProxyServer");
  if (auto p = j8::http::proxy_from_reg_output(text)) {
    if (p->rfind(':') == std::string::npos || p->size() > 253 + 6) std::abort();
  }
  return 0;
}
