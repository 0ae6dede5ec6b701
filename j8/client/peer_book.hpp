// The peer book peers.json: what each device's daemon last said about itself
// (os, tailnet address, interfaces with their MACs), fed by every successful
// DaemonClient::info so that `j8 wake` can reach a sleeping machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/machine.hpp"

namespace j8::client {

using device_records::Peer;
using device_records::PeerMap;

std::filesystem::path peers_file_path();  // throws where data_dir() does
// The whole book; a missing or unreadable file gives an empty one.
PeerMap read_peers_file(const std::filesystem::path& path);
// Records a GET /v1/info reply under `name`; never fails. Serialised within
// the process.
void remember_peer(const std::string& name, const boost::json::value& reply);
void remember_peer_in(const std::filesystem::path& path, const std::string& name, const boost::json::value& reply);
// Distinct MACs of the peer's interfaces in order of first appearance.
std::vector<std::string> peer_macs(const Peer& p);

}  // namespace j8::client
