/*
 * Computes SHA-256 digests and HMACs through OpenSSL, in a single call or piece by piece with a
 * hasher. Failures reported by OpenSSL lead to DigestFailed, so a caller gets a complete digest or
 * no return at all. The hasher's context is initialised on construction and again at the end of
 * each Finish, so it is ready for Update between messages.
 */
#include "internal/platform/crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/platform/crypto/openssl_util.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/log/log.h"

namespace orva::platform::crypto {

using internal::DataOrEmpty;

namespace {

// log::Fatalf has to end the process: returning from a noreturn function is undefined behaviour.
[[noreturn]] void DigestFailed(const char* what) {
  log::Fatalf("[FATAL] {} failed: {}", what, internal::TakeOpenSslError());
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // OpenSSL writes straight into the string, which must already have its full 32 bytes.
  if (EVP_Digest(DataOrEmpty(bytes.data()), bytes.size(),
                 reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr) != 1 ||
      len != kSha256Size) {
    DigestFailed("SHA-256");
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) { return encoding::HexEncode(Sha256(bytes)); }

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), DataOrEmpty(key.data()), static_cast<int>(key.size()),
           DataOrEmpty(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != kSha256Size) {
    DigestFailed("HMAC-SHA-256");
  }
  return out;
}

struct Sha256Hasher::Impl {
  internal::MdCtxPtr ctx;
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    DigestFailed("SHA-256 init");
  }
}

// These are defaulted here, after Impl is complete, because unique_ptr cannot destroy an
// incomplete type.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept = default;

void Sha256Hasher::Update(std::string_view bytes) {
  // An empty view may carry a null pointer, and no bytes leave the digest unchanged.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    DigestFailed("SHA-256 update");
  }
}

std::string Sha256Hasher::Finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // Finalising ends the context's current message; the second initialisation starts a fresh one.
  if (EVP_DigestFinal_ex(impl_->ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    DigestFailed("SHA-256 final");
  }
  return out;
}

}  // namespace orva::platform::crypto
