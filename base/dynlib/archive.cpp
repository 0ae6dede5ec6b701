// libarchive's functions that j8 calls, each loading libarchive on its first
// use: libarchive pulls in a dozen compression and XML libraries, and most
// commands (a re-run of an unchanged folder copy among them) build no tar.
#include <archive.h>
#include <archive_entry.h>

#include "base/dynlib/lazy_library.hpp"

namespace {
// The number packs the version as major * 1000000 + minor * 1000 + patch, so 3.6.2 is 3006002 and
// passes, while any 2.x stays below 3000000 and stops the build. It describes the header the
// program is compiled with; the library itself is first met at run time, when the soname below is
// opened.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000, "libarchive.so.13 is libarchive 3");
// The full soname is needed: a plain libarchive.so is usually a link that comes with the
// development package and may be absent where j8 runs. All the lines below pass this same name, so
// they share one handle in lazy_symbol's map.
constexpr const char* kArchive = "libarchive.so.13";
using Entry = struct archive_entry;
using Archive = struct archive;
}  // namespace

// Each line defines a function under the header's own name, so callers include <archive.h> and
// call as usual. The first line becomes archive_entry_new(void) { ...; return real(); }. The third
// argument must match the header's declaration, and the last must repeat the parameter names in
// order. If the library or the function is missing, the call throws j8::Error instead of returning
// null or an ARCHIVE_ code; the static pointer then stays unset and the next call tries again. A
// libarchive function used elsewhere in j8 needs its own line here, or the linker finds no
// definition for it.
J8_LAZY_FORWARD(kArchive, Entry*, archive_entry_new, (void), ())
J8_LAZY_FORWARD(kArchive, Entry*, archive_entry_clear, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, void, archive_entry_free, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, void, archive_entry_copy_pathname, (Entry * e, const char* s), (e, s))
J8_LAZY_FORWARD(kArchive, void, archive_entry_copy_symlink, (Entry * e, const char* s), (e, s))
J8_LAZY_FORWARD(kArchive, const char*, archive_entry_pathname, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, const char*, archive_entry_symlink, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, const char*, archive_entry_hardlink, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, __LA_MODE_T, archive_entry_filetype, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, __LA_MODE_T, archive_entry_perm, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, time_t, archive_entry_mtime, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, int, archive_entry_mtime_is_set, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, la_int64_t, archive_entry_size, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, int, archive_entry_size_is_set, (Entry * e), (e))
J8_LAZY_FORWARD(kArchive, void, archive_entry_set_filetype, (Entry * e, unsigned int v), (e, v))
J8_LAZY_FORWARD(kArchive, void, archive_entry_set_perm, (Entry * e, __LA_MODE_T v), (e, v))
J8_LAZY_FORWARD(kArchive, void, archive_entry_set_uid, (Entry * e, la_int64_t v), (e, v))
J8_LAZY_FORWARD(kArchive, void, archive_entry_set_gid, (Entry * e, la_int64_t v), (e, v))
J8_LAZY_FORWARD(kArchive, void, archive_entry_set_size, (Entry * e, la_int64_t v), (e, v))
J8_LAZY_FORWARD(kArchive, void, archive_entry_set_mtime, (Entry * e, time_t s, long ns), (e, s, ns))

J8_LAZY_FORWARD(kArchive, const char*, archive_error_string, (Archive * a), (a))

J8_LAZY_FORWARD(kArchive, Archive*, archive_read_new, (void), ())
J8_LAZY_FORWARD(kArchive, int, archive_read_free, (Archive * a), (a))
J8_LAZY_FORWARD(kArchive, int, archive_read_support_filter_none, (Archive * a), (a))
J8_LAZY_FORWARD(kArchive, int, archive_read_support_format_tar, (Archive * a), (a))
J8_LAZY_FORWARD(kArchive, int, archive_read_open_memory, (Archive * a, const void* buf, size_t size), (a, buf, size))
J8_LAZY_FORWARD(kArchive, int, archive_read_next_header, (Archive * a, Entry** e), (a, e))
J8_LAZY_FORWARD(kArchive, int, archive_read_data_block,
                (Archive * a, const void** buf, size_t* size, la_int64_t* offset), (a, buf, size, offset))
J8_LAZY_FORWARD(kArchive, int, archive_read_data_skip, (Archive * a), (a))

J8_LAZY_FORWARD(kArchive, Archive*, archive_write_new, (void), ())
J8_LAZY_FORWARD(kArchive, int, archive_write_free, (Archive * a), (a))
J8_LAZY_FORWARD(kArchive, int, archive_write_set_format_gnutar, (Archive * a), (a))
J8_LAZY_FORWARD(kArchive, int, archive_write_add_filter_none, (Archive * a), (a))
J8_LAZY_FORWARD(kArchive, int, archive_write_set_bytes_per_block, (Archive * a, int bytes), (a, bytes))
J8_LAZY_FORWARD(kArchive, int, archive_write_open,
                (Archive * a, void* data, archive_open_callback* open, archive_write_callback* write,
                 archive_close_callback* close),
                (a, data, open, write, close))
J8_LAZY_FORWARD(kArchive, int, archive_write_header, (Archive * a, Entry* e), (a, e))
J8_LAZY_FORWARD(kArchive, la_ssize_t, archive_write_data, (Archive * a, const void* buf, size_t size), (a, buf, size))
J8_LAZY_FORWARD(kArchive, int, archive_write_close, (Archive * a), (a))
