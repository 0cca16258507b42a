// RAII holders for OpenSSL handles and error-queue helpers shared by this folder; not part of
// the public API.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace orva::platform::crypto::internal {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The reason text of the oldest queued OpenSSL error (or `fallback`), clearing this thread's
// queue so that stale errors never surface in an unrelated later call.
inline std::string TakeOpenSslError(const char* fallback = "unknown OpenSSL error") {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

// A pointer OpenSSL accepts for an empty input (some routines reject nullptr even with length
// 0, and an empty string_view may carry one).
inline const unsigned char* DataOrEmpty(const char* data) {
  static const unsigned char kEmpty = 0;
  return data != nullptr ? reinterpret_cast<const unsigned char*>(data) : &kEmpty;
}

}  // namespace orva::platform::crypto::internal
