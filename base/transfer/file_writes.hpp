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
#include <optional>
#include <span>
#include <system_error>

namespace j8::transfer {

inline constexpr std::size_t kWritePiece = 32 * 1024;

// Writes all of `bytes` at `offset` (pwrite); retries on EINTR; a write of
// nothing is EIO. Returns the failure, or an empty code.
std::error_code write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// The same at the file's position (write).
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

// The permission bits a received file gets before it is moved into place,
// one rule for every road that writes one (put, upload, unpacked bundles,
// downloads): the source's bits where the sender told them, else 0666, less
// what the process's umask takes away. Never set-id or sticky bits.
std::uint32_t received_file_mode(std::optional<std::uint32_t> source_mode = std::nullopt);
// The process's umask, read without changing it (no other thread sees a
// changed one).
std::uint32_t process_umask();

}  // namespace j8::transfer
