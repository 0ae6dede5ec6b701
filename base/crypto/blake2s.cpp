/*
 * Both hashes run on OpenSSL's EVP interface: the digest in a single call, the keyed form through
 * a MAC context made for each call. The algorithm objects are fetched on first use and shared by
 * later calls. Returned lengths are compared with the size of the output, so a mismatch ends in an
 * Error.
 */
#include "base/crypto/blake2s.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "base/crypto/openssl_calls.hpp"
#include "base/error/error.hpp"

namespace j8::crypto {
namespace {

using detail::check;
using detail::data_or_empty;

// Fetched once: a fetch looks the algorithm up under a lock every time.
const EVP_MD* digest_algorithm() {
  // Initialising a function's static is thread-safe, and the object is kept until the process
  // ends. A failed fetch is kept too: later calls throw without trying again.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) throw Error("BLAKE2s failed in OpenSSL");
  return md;
}

EVP_MAC* mac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_BLAKE2SMAC, nullptr);
  if (mac == nullptr) throw Error("keyed BLAKE2s failed in OpenSSL");
  return mac;
}

}  // namespace

Digest32 blake2s_256(ByteView data) {
  Digest32 out;
  unsigned int len = 0;
  check(EVP_Digest(data_or_empty(data), data.size(), out.data(), &len, digest_algorithm(), nullptr),
        "BLAKE2s");
  if (len != out.size()) throw Error("BLAKE2s failed in OpenSSL");
  return out;
}

void blake2s_mac(std::span<std::uint8_t> out, ByteView key, ByteView data) {
  if (out.empty() || out.size() > kBlake2sMaxLen)
    throw Error(fmt::format("keyed BLAKE2s gives 1 to 32 bytes, not {}", out.size()));
  if (key.empty() || key.size() > kBlake2sMaxLen)
    throw Error(fmt::format("keyed BLAKE2s takes a key of 1 to 32 bytes, not {}", key.size()));
  // Owned from the start, so that a throw further down still frees the context.
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac_algorithm()),
                                                                      &EVP_MAC_CTX_free);
  if (!ctx) throw Error("keyed BLAKE2s failed in OpenSSL");
  // The parameter list holds a pointer to this variable, which must therefore outlive
  // EVP_MAC_init.
  std::size_t size = out.size();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  // The tag length has to be given here because it enters the hash's starting state: a 16-byte tag
  // is not the first half of the 32-byte one.
  check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "keyed BLAKE2s");
  check(EVP_MAC_update(ctx.get(), data_or_empty(data), data.size()), "keyed BLAKE2s");
  std::size_t len = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "keyed BLAKE2s");
  if (len != out.size()) throw Error("keyed BLAKE2s failed in OpenSSL");
}

}  // namespace j8::crypto
