// This computer's side of the Files tab: the places a transfer never reads
// from or writes into, and the listing of one local folder.
#pragma once

#include <filesystem>
#include <string>

#include <boost/json/array.hpp>

namespace j8::app::xfer {

// True when the app must refuse the place: keys and credentials, shell
// start-up files, start-up entries, the data of J8 and its app (the
// daemon's protected places included); with `writing`, a repository's
// hooks and config too. Judges a canonical path.
bool check_local_transfer_path(const std::filesystem::path& path, bool writing);

// The entries of the folder `path`, folders first, then by lower-case name;
// names beginning with "." left out. Throws CommandError whose text is
// "<path>: <the system's description>". Blocking.
boost::json::array list_local_folder(const std::string& path);

}  // namespace j8::app::xfer
