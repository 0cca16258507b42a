// Parsing of Ed25519 public keys written as PKIX SubjectPublicKeyInfo (RFC 5280, RFC 8410),
// either DER bytes or a PEM text, into the raw 32-byte key that crypto/ed25519.h works with.
//
// Error texts (test identity with errors::Is):
//   ErrNoPemBlock            "failed to decode PEM block"
//   ErrMalformedPublicKey    "failed to parse PKIX public key: <reason>" — the bytes are not a
//                            well-formed SubjectPublicKeyInfo (trailing bytes after it included)
//   ErrNotEd25519PublicKey   "key is not an Ed25519 public key" — well formed, other algorithm
//
// Thread-safety: pure; may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"

namespace orva::platform::crypto {

inline const errors::Error ErrNoPemBlock = errors::Error::New("failed to decode PEM block");
inline const errors::Error ErrMalformedPublicKey =
    errors::Error::New("failed to parse PKIX public key");
inline const errors::Error ErrNotEd25519PublicKey =
    errors::Error::New("key is not an Ed25519 public key");

// The PEM begin line of a public key block, for callers that choose between PEM and other forms.
inline constexpr std::string_view kPemPublicKeyBeginLine = "-----BEGIN PUBLIC KEY-----";

// One decoded PEM block: its type label ("PUBLIC KEY", ...) and its Base64-decoded body.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block in `text`; text before and after it is ignored. Fails with ErrNoPemBlock
// when there is no complete block or its body is not valid Base64.
[[nodiscard]] errors::Result<PemBlock> DecodeFirstPemBlock(std::string_view text);

// The raw 32-byte Ed25519 public key of the DER SubjectPublicKeyInfo `der`.
[[nodiscard]] errors::Result<std::string> ParseEd25519PublicKeyDer(std::string_view der);

// The raw 32-byte Ed25519 public key of the first PEM block in `text` (its type label is not
// examined), parsed as SubjectPublicKeyInfo.
[[nodiscard]] errors::Result<std::string> ParseEd25519PublicKeyPem(std::string_view text);

// DER SubjectPublicKeyInfo of a raw 32-byte Ed25519 public key, and its PEM text (with a
// trailing line feed). Inverse of the parsers; used to publish keys and to build test data.
[[nodiscard]] errors::Result<std::string> Ed25519PublicKeyToDer(std::string_view public_key);
[[nodiscard]] errors::Result<std::string> Ed25519PublicKeyToPem(std::string_view public_key);

}  // namespace orva::platform::crypto
