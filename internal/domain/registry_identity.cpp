/*
 * Produces the signed texts and the served JSON of a registry's identity and key revocation list.
 * The two forms differ in their times: signed texts use nine fraction digits, while served objects
 * trim trailing zeros. VerifySignature rebuilds the signed text from the fields, so it does not
 * depend on how the served JSON was laid out.
 */
#include "internal/domain/registry_identity.h"

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::domain {

namespace timefmt = platform::timefmt;

namespace {

// The members' quoting: JSON string literals with "<", ">" and "&" left raw.
std::string Quote(std::string_view text) {
  // Canonical JSON leaves these characters unescaped; escaping an "&" in the endpoint URL would
  // change the signed bytes.
  return platform::json::Quote(text, /*escape_html=*/false);
}

}  // namespace

std::string RegistryIdentity::CanonicalJCS() const {
  // The text is assembled by hand, so the names must stay in sorted order and without spaces, as
  // canonical JSON requires.
  std::string out = "{\"api_version\":";
  out += Quote(api_version);
  out += ",\"endpoint_url\":";
  out += Quote(endpoint_url);
  out += ",\"expires_at\":";
  // A half second is signed as .500000000Z but served as .5Z; the fixed width must be used here.
  out += Quote(timefmt::FormatNano9UTC(expires_at));
  out += ",\"issued_at\":";
  out += Quote(timefmt::FormatNano9UTC(issued_at));
  out += ",\"public_key\":";
  out += Quote(public_key);
  out += ",\"registry_id\":";
  out += Quote(registry_id);
  out += "}";
  return out;
}

bool RegistryIdentity::VerifySignature() const {
  auto key = platform::encoding::HexDecode(public_key);
  auto sig = platform::encoding::HexDecode(identity_signature);
  // Both values arrive as hexadecimal text, and one that does not decode counts as a failed check,
  // not as an error.
  if (!key.ok() || !sig.ok()) return false;
  return platform::crypto::Ed25519Verify(*key, CanonicalJCS(), *sig);
}

std::string KeyRevocationSignedText(const RegistryKeyRevocationList& list) {
  return "{\"registry_id\":\"" + list.registry_id + "\",\"updated_at\":\"" +
         timefmt::FormatNano9UTC(list.updated_at) + "\"}";
}

void WriteRegistryIdentityJSON(platform::json::Writer& w, const RegistryIdentity& id) {
  w.BeginObject();
  w.Member("registry_id", id.registry_id)
      .Member("public_key", id.public_key)
      .Member("endpoint_url", id.endpoint_url)
      .Member("api_version", id.api_version);
  // The array is written even when there are no features, giving [] and not a missing member.
  w.Key("supported_features").BeginArray();
  for (const auto& f : id.supported_features) w.String(f);
  w.EndArray();
  // The formatter keeps a time's own offset, so the conversion to UTC has to come first.
  w.Member("issued_at", timefmt::FormatRFC3339Nano(id.issued_at.UTC()))
      .Member("expires_at", timefmt::FormatRFC3339Nano(id.expires_at.UTC()))
      .Member("identity_signature", id.identity_signature);
  w.EndObject();
}

void WriteRegistryKeyRevocationListJSON(platform::json::Writer& w,
                                        const RegistryKeyRevocationList& list) {
  w.BeginObject();
  w.Member("registry_id", list.registry_id);
  w.Key("revoked_keys").BeginArray();
  // Keys are written in the order the list holds them, without sorting or removing duplicates.
  for (const auto& k : list.revoked_keys) w.String(k);
  w.EndArray();
  w.Member("updated_at", timefmt::FormatRFC3339Nano(list.updated_at.UTC()))
      .Member("list_signature", list.list_signature);
  w.EndObject();
}

}  // namespace orva::domain
