// Wake-on-LAN from this computer: the magic packet as one UDP broadcast to
// ports 9 and then 7 of the destination, talking to no daemon.
#pragma once

#include <optional>
#include <string>

namespace j8::app::stream {

// Throws CommandError "bad_request: invalid MAC address", or one without a
// kind prefix for a failed socket, name or send.
void wol_send(const std::string& mac, const std::optional<std::string>& broadcast);

}  // namespace j8::app::stream
