// A roster, a roster statement and a live-link message from arbitrary JSON:
// the readers refuse with their errors, the trust checks judge whatever
// reads, and the message handler drops what it cannot use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/device_records/roster.hpp"
#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "remote/net/z8uze/mesh.hpp"
#include "remote/net/z8uze/trust.hpp"

using namespace j8;
using namespace j8::z8uze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::value v;
  try {
    v = json::parse_value(text);
  } catch (const json::ReadError&) {
    return 0;
  }
  const std::string root = "B4yHdnSC2PEbcJVKd7WAHo4LSaIdYmo1NnGSvDPgL3A";
  try {
    auto list = device_records::read_device_list(v);
    Pins pins;
    (void)verify_device_list("account", list.root.value_or(root), list.devices, pins);
    RosterStatement s;
    s.account = "AAAAAAAAAAAAAAAAAAAAAA";
    s.epoch = 1;
    (void)verify_roster_statement_list(s, list.root.value_or(root), 0, list.delegations, list.devices, pins);
  } catch (const json::ReadError&) {
  }
  try {
    auto s = device_records::read_roster_statement(v);
    (void)verify_roster_statement(s, root);
  } catch (const json::ReadError&) {
  }
  static auto client = Client::create("https://j8.invalid", "fuzz");
  mesh::MeshShared shared;
  mesh::handle_message(*client, false, shared, std::string(text));
  return 0;
}
