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
  return platform::json::Quote(text, /*escape_html=*/false);
}

}  // namespace

std::string RegistryIdentity::CanonicalJCS() const {
  std::string out = "{\"api_version\":";
  out += Quote(APIVersion);
  out += ",\"endpoint_url\":";
  out += Quote(EndpointURL);
  out += ",\"expires_at\":";
  out += Quote(timefmt::FormatNano9UTC(ExpiresAt));
  out += ",\"issued_at\":";
  out += Quote(timefmt::FormatNano9UTC(IssuedAt));
  out += ",\"public_key\":";
  out += Quote(PublicKey);
  out += ",\"registry_id\":";
  out += Quote(RegistryID);
  out += "}";
  return out;
}

bool RegistryIdentity::VerifySignature() const {
  auto key = platform::encoding::HexDecode(PublicKey);
  auto sig = platform::encoding::HexDecode(IdentitySignature);
  if (!key.ok() || !sig.ok()) return false;
  return platform::crypto::Ed25519Verify(*key, CanonicalJCS(), *sig);
}

std::string KeyRevocationSignedText(const RegistryKeyRevocationList& list) {
  return "{\"registry_id\":\"" + list.RegistryID + "\",\"updated_at\":\"" +
         timefmt::FormatNano9UTC(list.UpdatedAt) + "\"}";
}

void WriteRegistryIdentityJSON(platform::json::Writer& w, const RegistryIdentity& id) {
  w.BeginObject();
  w.Member("registry_id", id.RegistryID)
      .Member("public_key", id.PublicKey)
      .Member("endpoint_url", id.EndpointURL)
      .Member("api_version", id.APIVersion);
  w.Key("supported_features").BeginArray();
  for (const auto& f : id.SupportedFeatures) w.String(f);
  w.EndArray();
  w.Member("issued_at", timefmt::FormatRFC3339Nano(id.IssuedAt.UTC()))
      .Member("expires_at", timefmt::FormatRFC3339Nano(id.ExpiresAt.UTC()))
      .Member("identity_signature", id.IdentitySignature);
  w.EndObject();
}

void WriteRegistryKeyRevocationListJSON(platform::json::Writer& w,
                                        const RegistryKeyRevocationList& list) {
  w.BeginObject();
  w.Member("registry_id", list.RegistryID);
  w.Key("revoked_keys").BeginArray();
  for (const auto& k : list.RevokedKeys) w.String(k);
  w.EndArray();
  w.Member("updated_at", timefmt::FormatRFC3339Nano(list.UpdatedAt.UTC()))
      .Member("list_signature", list.ListSignature);
  w.EndObject();
}

}  // namespace orva::domain
