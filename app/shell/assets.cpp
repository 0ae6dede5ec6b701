/*
 * Serves the app's pages from a store of Brotli-compressed assets. serve_asset() turns a request
 * path into a stored key, unpacks the body, names its content type and, for HTML, adds a content
 * security policy built from the script hashes in the store. inline_scripts() and script_hash()
 * supply the two steps for making such hashes: finding the scripts written inside a page and
 * hashing their exact text.
 */
#include "app/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/error/error.hpp"

namespace j8::app::shell {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive find of an ASCII needle.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from) {
  // Only the searched text is lowered, so the needle must already be lower case or it will not
  // match.
  if (needle.empty()) return from;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(hay[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

const Asset* find(const AssetStore& store, std::string_view key) {
  for (const Asset& a : store.assets) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

}  // namespace

// The single quotes are part of the policy's syntax for a hash source. The hash covers the exact
// bytes, so even a changed space in a script gives another value.
std::string script_hash(std::string_view bytes) {
  crypto::Digest32 d = crypto::sha256(crypto::as_bytes(bytes));
  return "'sha256-" + crypto::base64_encode(d) + "'";
}

// Collects the text between each opening tag's ">" and the next "</script", leaving out elements
// with a src attribute. Blanks and line breaks are kept, as the hash depends on them. A tag or
// script that is not closed ends the scan, and what was found before it is still returned.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
    std::size_t after = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after < html.size() && html[after] != '>' && html[after] != ' ' && html[after] != '\t' &&
        html[after] != '\n' && html[after] != '\r' && html[after] != '/') {
      pos = after;
      continue;
    }
    std::size_t tag_end = html.find('>', after);
    if (tag_end == std::string_view::npos) break;
    std::string_view attrs = html.substr(after, tag_end - after);
    std::size_t close = ifind(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    bool has_src = false;
    for (std::size_t at = ifind(attrs, "src", 0); at != std::string_view::npos; at = ifind(attrs, "src", at + 3)) {
      // "src" counts only as a whole attribute name: it must follow a blank or open the
      // attributes, and lead to "=" or their end. "data-src=" fails on the "-" before it, and
      // "srcset=" on the "s" after it.
      bool start = at == 0 || attrs[at - 1] == ' ' || attrs[at - 1] == '\t' || attrs[at - 1] == '\n';
      std::size_t e = at + 3;
      while (e < attrs.size() && attrs[e] == ' ') ++e;
      if (start && (e == attrs.size() || attrs[e] == '=')) has_src = true;
    }
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string_view content_type_of(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},   {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},       {".woff2", "font/woff2"},
      {".png", "image/png"},    {".json", "application/json"},   {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain"},   {".wasm", "application/wasm"},
  };
  // The comparison is case-sensitive, so "/a.JS" falls through to the general binary type.
  for (const Kind& k : kinds) {
    if (ends_with(key, k.ext)) return k.type;
  }
  return "application/octet-stream";
}

// The store's shared script hashes go into each page's policy, while those in page_hashes go only
// to the page with that key. A script hashed for one page is thus not allowed on another through
// its entry.
std::string content_security_policy(const AssetStore& store, std::string_view page_key) {
  std::string script = "script-src 'self'";
  for (std::string_view h : store.script_hashes) script += " " + std::string(h);
  for (const PageHashes& p : store.page_hashes) {
    if (p.key != page_key) continue;
    for (std::string_view h : p.hashes) script += " " + std::string(h);
  }
  const std::string directives[] = {
      "default-src 'self'",
      script,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:",
      "font-src 'self' data:",
      "connect-src 'self' ipc:",
      "object-src 'none'",
      "base-uri 'none'",
      "frame-src 'none'",
      "frame-ancestors 'none'",
      "form-action 'none'",
  };
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string brotli_decompress(std::string_view compressed, std::size_t size_hint) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) throw j8::Error("brotli: out of memory");
  std::string out;
  // The hint is only a starting size, as the loop doubles the buffer when needed. The minimum of
  // 64 matters: a size of 0 doubled stays 0 and the loop would never end.
  out.resize(std::max<std::size_t>(size_hint, 64));
  std::size_t avail_in = compressed.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    // Worked out anew each round, since growing the string may move its bytes. With 64 bytes full
    // and the size doubled to 128, decoding goes on at offset 64 with 64 free.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  // Freed before the result is judged, so the throw below does not leak the decoder.
  BrotliDecoderDestroyInstance(s);
  // Input that stops early ends the loop asking for more and fails here; so do bytes left over
  // after the end of the stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) throw j8::Error("brotli: the stored asset is damaged");
  out.resize(written);
  return out;
}

std::optional<Served> serve_asset(const AssetStore& store, std::string_view path) {
  std::string q = path.empty() ? std::string("index.html") : std::string(path.substr(path[0] == '/' ? 1 : 0));
  // Tried in order: "/docs" looks for "/docs", "/docs.html", "/docs/index.html" and at last
  // "/index.html". An unknown path therefore gets the start page, and none is returned only when
  // the store lacks that page too.
  const std::string candidates[] = {"/" + q, "/" + q + ".html", "/" + q + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    const Asset* a = find(store, key);
    if (a == nullptr) continue;
    Served s;
    s.key = key;
    s.body = brotli_decompress(a->brotli, a->size);
    s.content_type = std::string(content_type_of(key));
    // Judged by the key that was found, not the path asked for, so "/docs" answered by
    // "/docs.html" carries that page's policy.
    if (ends_with(key, ".html")) s.policy = content_security_policy(store, key);
    return s;
  }
  return std::nullopt;
}

}  // namespace j8::app::shell
