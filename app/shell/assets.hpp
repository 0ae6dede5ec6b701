// The page's files, compiled into the program brotli-compressed, with the
// script hashes its content-security policy lists; and the lookup of the
// app's URI scheme over them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace j8::app::shell {

struct Asset {
  std::string_view key;  // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view brotli;
  std::size_t size = 0;  // decompressed
};
struct PageHashes {
  std::string_view key;  // an HTML asset
  std::span<const std::string_view> hashes;  // its inline scripts
};
struct AssetStore {
  std::span<const Asset> assets;
  std::span<const std::string_view> script_hashes;  // every script asset
  std::span<const PageHashes> page_hashes;
};

// The store of this build (the generated unit).
const AssetStore& embedded_assets();

// "'sha256-<padded base64>'" of the bytes.
std::string script_hash(std::string_view bytes);
// The exact text of each inline script (a <script> without src) of a page.
std::vector<std::string> inline_scripts(std::string_view html);
// A key's content type by its extension.
std::string_view content_type_of(std::string_view key);

// The policy of a page: the eleven directives, script-src extended by the
// global script hashes and the page's own.
std::string content_security_policy(const AssetStore& store, std::string_view page_key);

struct Served {
  std::string key;
  std::string body;  // decompressed
  std::string content_type;
  std::optional<std::string> policy;  // HTML answers only
};
// The answer for a request path: the path, then ".html", "/index.html",
// then the page document; nothing when the store has none of them. Throws
// j8::Error when a stored body does not decompress.
std::optional<Served> serve_asset(const AssetStore& store, std::string_view path);

std::string brotli_decompress(std::string_view compressed, std::size_t size_hint);

}  // namespace j8::app::shell
