// Buffers of long received frames, given back once their record is opened
// and taken again by the next read of a bulk transfer: a fresh buffer costs
// a zero fill of memory not yet in the cache, for every frame.
#pragma once

#include <cstddef>

#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect {

// A buffer of `size` bytes, whose contents are not cleared: a given-back
// one when there is one that holds that size.
Bytes take_frame_buffer(std::size_t size);
// Keeps `b` for a later take while few are kept; a short or huge buffer is
// freed. Only buffers of ciphertext come back: what they held is no secret.
void give_frame_buffer(Bytes&& b);

}  // namespace j8::connect
