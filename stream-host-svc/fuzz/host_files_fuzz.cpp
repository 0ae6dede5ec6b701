// The streaming host's files and the outside programs' listings, as the
// start checks read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream-host-svc/policy.hpp"

// Feeds the same input to one parser after another and drops the results, so only a crash, a hang
// or a sanitizer report counts as a finding. The modes, rules, address and account id passed
// alongside are fixed; only the text varies.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::streamhost;
  // Not null-terminated and possibly empty, so a parser that reads past the view's size shows up
  // under a sanitizer.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)check_sunshine_conf(in);
  (void)reported_conf_settings(in);
  (void)conf_bind_address(in, BindMode::Direct);
  (void)set_conf_bind_address(in, 0x0a000001);
  (void)host_web_port(in);
  (void)parse_bind_mode(in);
  (void)check_apps_json(in);
  (void)has_web_credentials(in);
  (void)pem_certificate_der(in);
  (void)check_sddl(in, AccessRule::AdminOnly, "S-1-5-80-1-2-3-4-5");
  (void)check_sddl(in, AccessRule::AdminOrServiceWritable, "S-1-5-80-1-2-3-4-5");
  (void)clean_device_name(in);
  (void)read_firewall_sources(in);
  (void)pick_lan_address(in);
  (void)parse_tailnet_ip_output(in);
  return 0;
}
