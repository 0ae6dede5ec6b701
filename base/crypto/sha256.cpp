/*
 * Wraps OpenSSL's digest, MAC and KDF calls and turns a failed call into an Error. The one-shot
 * functions work on the caller's buffers directly, while the incremental classes keep an OpenSSL
 * context in a State that frees it. Algorithm objects are fetched once and shared; a context
 * belongs to one object or one call. HKDF runs extract first and hands its 32-byte result to
 * expand as the key.
 */
#include "base/crypto/sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/crypto/openssl_calls.hpp"
#include "base/error/error.hpp"

namespace j8::crypto {
namespace {

using detail::check;
using detail::data_or_empty;

// Fetched once: EVP_sha256() makes each digest look the algorithm up
// again, under a lock, which cost more than hashing a short text.
const EVP_MD* sha256_algorithm() {
  // Initialised once even when threads race to it, and never freed. A failed fetch leaves null
  // here, so later calls throw too, without fetching again.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw Error("SHA-256 failed in OpenSSL");
  return md;
}

}  // namespace

Digest32 sha256(ByteView data) {
  Digest32 out;
  unsigned int len = 0;
  check(EVP_Digest(data_or_empty(data), data.size(), out.data(), &len, sha256_algorithm(), nullptr),
        "SHA-256");
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Also runs when the Sha256 constructor throws, since state_ is complete by then; OpenSSL
  // accepts a null context here.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr) throw Error("SHA-256 failed in OpenSSL");
  check(EVP_DigestInit_ex(state_->ctx, sha256_algorithm(), nullptr), "SHA-256");
}
// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from object has
// no State and may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  check(EVP_DigestUpdate(state_->ctx, data_or_empty(data), data.size()), "SHA-256");
  return *this;
}

Digest32 Sha256::finalize() {
  Digest32 out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx, out.data(), &len), "SHA-256");
  // A finished context must be initialised again before it takes data; this lets the next update
  // start a new message.
  check(EVP_DigestInit_ex(state_->ctx, sha256_algorithm(), nullptr), "SHA-256");
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView message) {
  Digest32 out;
  unsigned int len = 0;
  const auto* r = HMAC(sha256_algorithm(), data_or_empty(key), static_cast<int>(key.size()),
                       data_or_empty(message), message.size(), out.data(), &len);
  if (r == nullptr || len != out.size()) throw Error("HMAC-SHA256 failed in OpenSSL");
  return out;
}

struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

namespace {

// Fetched once: a fetch looks the algorithm up under a lock every time.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) throw Error("HMAC-SHA256 failed in OpenSSL");
  return mac;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) throw Error("HKDF failed in OpenSSL");
  return kdf;
}

}  // namespace

HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (state_->ctx == nullptr) throw Error("HMAC-SHA256 failed in OpenSSL");
  // OSSL_PARAM takes a writable char pointer, hence the array; the length 0 below makes OpenSSL
  // measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key would tell OpenSSL that no key is given, so an empty key goes in as a valid pointer
  // with length 0.
  check(EVP_MAC_init(state_->ctx, data_or_empty(key), key.size(), params), "HMAC-SHA256");
}
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

HmacSha256& HmacSha256::update(ByteView data) {
  check(EVP_MAC_update(state_->ctx, data_or_empty(data), data.size()), "HMAC-SHA256");
  return *this;
}

Digest32 HmacSha256::finalize() {
  Digest32 out;
  std::size_t len = 0;
  check(EVP_MAC_final(state_->ctx, out.data(), &len, out.size()), "HMAC-SHA256");
  if (len != out.size()) throw Error("HMAC-SHA256 failed in OpenSSL");
  return out;
}

namespace {

// Runs the one HKDF step that mode selects and fills the whole of out. The parameters hold
// pointers, not copies, so mode, digest and the input spans must stay alive until EVP_KDF_derive
// returns.
void hkdf_derive(int mode, ByteView salt, ByteView key, ByteView info, std::span<std::uint8_t> out) {
  const std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      EVP_KDF_CTX_new(hkdf_algorithm()), &EVP_KDF_CTX_free);
  if (!ctx) throw Error("HKDF failed in OpenSSL");
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
  params.push_back(OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(data_or_empty(key)), key.size()));
  // An absent salt is the hash length of zeros, which HMAC treats like an empty key.
  if (!salt.empty())
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()));
  if (!info.empty())
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()));
  params.push_back(OSSL_PARAM_construct_end());
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()), "HKDF");
}

}  // namespace

Digest32 hkdf_extract(ByteView salt, ByteView ikm) {
  Digest32 prk;
  // Extract-only gives exactly one hash length, which fills prk; info plays no part in this step.
  hkdf_derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
  return prk;
}

Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t out_len) {
  // The limit is 255 * 32 = 8160, so 8161 throws before the output is allocated.
  if (out_len > kHkdfSha256MaxLen)
    throw Error(fmt::format("HKDF-SHA256 cannot give {} bytes (at most {})", out_len,
                            kHkdfSha256MaxLen));
  Bytes out(out_len);
  if (out_len == 0) return out;
  hkdf_derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
  return out;
}

Bytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t out_len) {
  const Digest32 prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk, info, out_len);
}

}  // namespace j8::crypto
