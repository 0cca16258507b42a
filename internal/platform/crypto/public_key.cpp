/*
 * Converts Ed25519 public keys between raw bytes, DER and PEM by way of OpenSSL. Reading PEM
 * extracts the first block and hands its body to the DER parser, and writing PEM wraps the output
 * of the DER writer, so the algorithm and length checks live in the DER functions alone. OpenSSL
 * objects and buffers are owned by smart pointers, which lets early returns release them.
 */
#include "internal/platform/crypto/public_key.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/openssl_util.h"

namespace orva::platform::crypto {

using internal::BioPtr;
using internal::PkeyPtr;

namespace {

// The reason goes into the text and ErrMalformedPublicKey becomes the cause, so errors::Is matches
// whatever the reason says.
errors::Error Malformed(std::string_view reason) {
  return errors::Error::WithCause(fmt::format("failed to parse PKIX public key: {}", reason),
                                  ErrMalformedPublicKey);
}

// Buffers allocated by OpenSSL must be released with OPENSSL_free, not with delete.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

errors::Result<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  // The BIO takes an int length, and OpenSSL reads a negative one as a request to use strlen, so
  // larger sizes must be stopped before the cast.
  if (text.size() > INT_MAX) return ErrNoPemBlock;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return ErrNoPemBlock;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips any text before the first "-----BEGIN " line and stops after the
  // block's end line, which is exactly "the first block, surroundings ignored".
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // The buffers get owners before the result is examined, so the failure return frees them too;
  // null pointers are simply ignored.
  std::unique_ptr<char, OpenSslFree> name_holder(name);
  std::unique_ptr<char, OpenSslFree> header_holder(header);
  std::unique_ptr<unsigned char, OpenSslFree> data_holder(data);
  // A text without a block leaves an error in this thread's queue, where a later, unrelated call
  // could pick it up.
  ERR_clear_error();
  if (ok != 1 || name == nullptr || len < 0) return ErrNoPemBlock;
  PemBlock block;
  block.type = name;
  block.bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  return block;
}

errors::Result<std::string> ParseEd25519PublicKeyDer(std::string_view der) {
  if (der.empty()) return Malformed("empty input");
  if (der.size() > LONG_MAX) return Malformed("input too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY moves p past the bytes it consumed, which the check for trailing data relies on.
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (pkey == nullptr) {
    return Malformed(internal::TakeOpenSslError("invalid SubjectPublicKeyInfo"));
  }
  ERR_clear_error();
  // The decoder stops at the end of the structure and ignores the rest. For a 44-byte key with one
  // byte added, p stands at 44 while the input ends at 45.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Malformed("trailing data after SubjectPublicKeyInfo");
  }
  // Length alone could not tell the algorithms apart, since an X25519 public key also has 32
  // bytes.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return ErrNotEd25519PublicKey;
  std::string raw(kEd25519PublicKeySize, '\0');
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) !=
          1 ||
      len != kEd25519PublicKeySize) {
    return Malformed(internal::TakeOpenSslError("cannot extract Ed25519 key"));
  }
  return raw;
}

errors::Result<std::string> ParseEd25519PublicKeyPem(std::string_view text) {
  ORVA_ASSIGN_OR_RETURN(PemBlock block, DecodeFirstPemBlock(text));
  return ParseEd25519PublicKeyDer(block.bytes);
}

errors::Result<std::string> Ed25519PublicKeyToDer(std::string_view public_key) {
  if (public_key.size() != kEd25519PublicKeySize) {
    return errors::Error::WithCause(
        fmt::format("invalid Ed25519 public key length: expected {} bytes, got {}",
                    kEd25519PublicKeySize, public_key.size()),
        ErrInvalidKeyLength);
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size()));
  if (pkey == nullptr) {
    return errors::Error::New("failed to load Ed25519 public key: " + internal::TakeOpenSslError());
  }
  unsigned char* der = nullptr;
  // Because der is null, i2d_PUBKEY allocates the buffer itself and returns its length.
  const int len = i2d_PUBKEY(pkey.get(), &der);
  std::unique_ptr<unsigned char, OpenSslFree> der_holder(der);
  if (len <= 0) {
    return errors::Error::New("failed to encode public key: " + internal::TakeOpenSslError());
  }
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
}

errors::Result<std::string> Ed25519PublicKeyToPem(std::string_view public_key) {
  ORVA_ASSIGN_OR_RETURN(std::string der, Ed25519PublicKeyToDer(public_key));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr ||
      PEM_write_bio(bio.get(), "PUBLIC KEY", "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return errors::Error::New("failed to write PEM: " + internal::TakeOpenSslError());
  }
  char* data = nullptr;
  // data points into memory owned by the BIO, so it must be copied into the result before bio is
  // destroyed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace orva::platform::crypto
