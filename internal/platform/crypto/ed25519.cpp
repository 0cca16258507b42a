#include "internal/platform/crypto/ed25519.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <string>

#include "internal/platform/crypto/openssl_util.h"
#include "internal/platform/encoding/constant_time.h"
#include "internal/platform/encoding/random.h"

namespace orva::platform::crypto {

using internal::DataOrEmpty;
using internal::PkeyPtr;

namespace {

errors::Error LengthError(std::string_view what, std::size_t want, std::size_t got) {
  return errors::Error::WithCause(
      fmt::format("invalid Ed25519 {} length: expected {} bytes, got {}", what, want, got),
      ErrInvalidKeyLength);
}

errors::Error OpenSslError(std::string_view what) {
  return errors::Error::New(fmt::format("{}: {}", what, internal::TakeOpenSslError()));
}

// The OpenSSL key for a 32-byte seed (length checked by the caller).
errors::Result<PkeyPtr> PrivateKeyFromSeed(std::string_view seed) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (pkey == nullptr) return OpenSslError("failed to load Ed25519 private key");
  return pkey;
}

// Loading a private key derives its public point, which costs about as much as the signature
// itself, and the registry signs everything with one long-lived key. So each thread keeps the
// key it signed with last (per thread: no lock, and an EVP_PKEY is never shared). The cached
// seed is compared in constant time and wiped when the thread ends.
//
// Importing a public key is cheap next to a verification, but not free (a provider look-up
// under OpenSSL's shared locks, an allocation), and the usage service checks every record of a
// batch under the same one or two keys. So each thread also keeps the last few public keys it
// imported, replaced in turn; they are public, so they are compared plainly and not wiped.
//
// With each public key the thread keeps its verification context, set up once: setting one up
// fetches the algorithm from the provider under OpenSSL's shared lock, which many threads
// verifying at once contend for. An Ed25519 context holds no state between one-shot calls, so
// OpenSSL 3.0 runs it again and again; should an OpenSSL refuse to (an error on the queue after
// a failed call), the thread goes back to a fresh context per call.
class ThreadKeyCache {
 public:
  EVP_PKEY* Private(std::string_view seed) {
    if (private_ != nullptr && encoding::ConstantTimeEqual(private_seed_, seed)) {
      return private_.get();
    }
    auto loaded = PrivateKeyFromSeed(seed);
    if (!loaded.ok()) return nullptr;
    private_ = std::move(loaded).value();
    private_seed_.assign(seed);
    return private_.get();
  }
  // A verification context for the 32-byte `public_key` (length checked by the caller): the
  // kept one, or with `fresh` (or when contexts are not reused) a new one. Null when OpenSSL
  // refuses the key, which is not cached.
  EVP_MD_CTX* Verifier(std::string_view public_key, bool fresh) {
    PublicEntry* entry = FindPublic(public_key);
    if (entry == nullptr) return nullptr;
    if (entry->verifier != nullptr && !fresh && reuse_verifiers_) return entry->verifier.get();
    internal::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (ctx == nullptr ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, entry->pkey.get()) != 1) {
      return nullptr;
    }
    entry->verifier = std::move(ctx);
    return entry->verifier.get();
  }
  [[nodiscard]] bool reuse_verifiers() const { return reuse_verifiers_; }
  void StopReusingVerifiers() { reuse_verifiers_ = false; }
  ~ThreadKeyCache() { OPENSSL_cleanse(private_seed_.data(), private_seed_.size()); }

 private:
  // Two keys while a signing key is rotated, with room to spare.
  static constexpr std::size_t kPublicKeys = 4;
  struct PublicEntry {
    std::string raw;
    PkeyPtr pkey;
    internal::MdCtxPtr verifier;  // set up for pkey; null until first used
  };

  // The entry of the imported `public_key`, importing it in the next slot when it is not kept;
  // null when OpenSSL refuses it.
  PublicEntry* FindPublic(std::string_view public_key) {
    for (PublicEntry& entry : public_) {
      if (entry.pkey != nullptr && entry.raw == public_key) return &entry;
    }
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
        public_key.size()));
    if (pkey == nullptr) return nullptr;
    PublicEntry& slot = public_[next_public_];
    next_public_ = (next_public_ + 1) % public_.size();
    slot.verifier.reset();
    slot.raw.assign(public_key);
    slot.pkey = std::move(pkey);
    return &slot;
  }

  std::string private_seed_;
  PkeyPtr private_;
  std::array<PublicEntry, kPublicKeys> public_;
  std::size_t next_public_ = 0;
  bool reuse_verifiers_ = true;
};

ThreadKeyCache& KeyCache() {
  thread_local ThreadKeyCache cache;
  return cache;
}

}  // namespace

errors::Result<Ed25519KeyPair> GenerateEd25519Key() {
  auto seed = encoding::RandomBytes(kEd25519SeedSize);
  if (!seed.ok()) return seed.error();
  return Ed25519KeyFromSeed(*seed);
}

errors::Result<Ed25519KeyPair> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return LengthError("seed", kEd25519SeedSize, seed.size());
  ORVA_ASSIGN_OR_RETURN(PkeyPtr pkey, PrivateKeyFromSeed(seed));
  std::string public_key(kEd25519PublicKeySize, '\0');
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                  &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return OpenSslError("failed to derive Ed25519 public key");
  }
  Ed25519KeyPair pair;
  pair.seed = std::string(seed);
  pair.private_key = pair.seed + public_key;
  pair.public_key = std::move(public_key);
  return pair;
}

errors::Result<std::string> Ed25519PublicKeyOf(std::string_view private_key) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return LengthError("private key", kEd25519PrivateKeySize, private_key.size());
  }
  return std::string(private_key.substr(kEd25519SeedSize));
}

bool Ed25519PrivateKeyIsConsistent(std::string_view private_key) {
  if (private_key.size() != kEd25519PrivateKeySize) return false;
  auto pair = Ed25519KeyFromSeed(private_key.substr(0, kEd25519SeedSize));
  return pair.ok() && encoding::ConstantTimeEqual(pair->private_key, private_key);
}

errors::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return LengthError("private key", kEd25519PrivateKeySize, private_key.size());
  }
  EVP_PKEY* pkey = KeyCache().Private(private_key.substr(0, kEd25519SeedSize));
  if (pkey == nullptr) return OpenSslError("failed to load Ed25519 private key");
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) return OpenSslError("failed to create signing context");
  // Ed25519 is a one-shot scheme: no digest is named and the whole message goes to DigestSign.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) {
    return OpenSslError("failed to initialise Ed25519 signing");
  }
  std::string signature(kEd25519SignatureSize, '\0');
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     DataOrEmpty(message.data()), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return OpenSslError("Ed25519 signing failed");
  }
  return signature;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  ThreadKeyCache& cache = KeyCache();
  auto verify = [&](EVP_MD_CTX* ctx) {
    return ctx != nullptr &&
           EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), DataOrEmpty(message.data()), message.size()) == 1;
  };
  EVP_MD_CTX* ctx = cache.Verifier(public_key, false);
  bool ok = verify(ctx);
  if (!ok && ctx != nullptr && cache.reuse_verifiers() && ERR_peek_error() != 0) {
    // Not a plain refusal (that leaves the queue empty): this OpenSSL may not run a context
    // twice. Fresh contexts from now on, and this signature checked again with one.
    cache.StopReusingVerifiers();
    ERR_clear_error();
    ok = verify(cache.Verifier(public_key, true));
  }
  // A refused signature may leave a reason on the thread's error queue; drop it.
  ERR_clear_error();
  return ok;
}

}  // namespace orva::platform::crypto
