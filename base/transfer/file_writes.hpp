// Writing received file data into the page cache in pieces of at most
// kWritePiece bytes. One large write makes the kernel ask for large page
// cache folios (2 MiB for a 4 MiB write), and on a machine whose memory is
// fragmented each such folio costs a direct compaction: measured here, a
// GiB written in 4 MiB writes took 3.5-5.4 s of system time, in 32-128 KiB
// writes 0.35 s. 32 KiB folios are the largest the kernel allocates
// without compacting first. Blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace j8::transfer {

inline constexpr std::size_t kWritePiece = 32 * 1024;

// Writes all of `bytes` at `offset` (pwrite); retries on EINTR; a write of
// nothing is EIO. Returns the failure, or an empty code.
std::error_code write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// The same at the file's position (write).
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace j8::transfer
