/*
 * Builds the canonical texts behind audit tree leaves and checkpoint signatures, and moves
 * checkpoints to and from JSON. AuditLeafData turns a record into leaf text through LeafWith,
 * trying the parsed details first and the raw text second. SignedText is the single source of
 * signed bytes: SignAuditCheckpoint fills the fields it reads before calling it, and
 * VerifySignature rebuilds it from the current fields. Hashes and signatures are raw bytes in
 * memory and hexadecimal in JSON.
 */
#include "internal/domain/audit_trail.h"

#include "internal/platform/jcs/jcs.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::domain {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace jcs = platform::jcs;
namespace json = platform::json;
using platform::errors::Error;
using platform::errors::Result;

// A null details pointer selects the string form. The order of the calls below does not shape the
// result, since canonicalization sorts members by name.
Result<std::string> LeafWith(const AuditLog& r, const json::Value* details) {
  return jcs::CanonicalizeJCS([&](json::Writer& w) {
    w.BeginObject();
    // request_id is written even when empty, unlike in WriteAuditLogJSON, so the leaf has the same
    // seven members for every record.
    w.Member("id", r.id)
        .Member("operation_type", r.operation_type)
        .Member("certificate_id", r.certificate_id)
        .Member("operator_identity", r.operator_identity)
        .Member("request_id", r.request_id);
    w.Key("details");
    if (details != nullptr) {
      w.Tree(*details);
    } else {
      w.String(r.details);
    }
    // Fixed UTC digits give one instant one spelling; a zone offset or a trimmed fraction would
    // change the leaf.
    w.Member("created_at", platform::timefmt::FormatNano9UTC(r.created_at));
    w.EndObject();
  });
}

}  // namespace

Result<std::string> AuditLeafData(const AuditLog& record) {
  // Either step may refuse the details: parsing, or canonicalizing the parsed value. Both cases
  // fall through to the string form, so {"n":1e400} ends up as a quoted string.
  if (auto details = json::Parse(record.details); details.ok()) {
    if (auto leaf = LeafWith(record, &*details); leaf.ok()) return leaf;
  }
  return LeafWith(record, nullptr);
}

Result<std::string> AuditCheckpoint::SignedText() const {
  return jcs::CanonicalizeJCS([&](json::Writer& w) {
    w.BeginObject();
    w.Member("tree_size", tree_size)
        .Member("root_hash", encoding::HexEncode(root_hash))
        .Member("timestamp", timestamp);
    w.EndObject();
  });
}

bool AuditCheckpoint::VerifySignature(std::string_view key) const {
  auto text = SignedText();
  return text.ok() && crypto::Ed25519Verify(key, *text, signature);
}

Result<AuditCheckpoint> SignAuditCheckpoint(uint64_t tree_size, std::string root_hash,
                                            std::string timestamp, std::string_view private_key) {
  AuditCheckpoint c;
  c.tree_size = tree_size;
  c.root_hash = std::move(root_hash);
  c.timestamp = std::move(timestamp);
  // The three fields above must be set by now, because the text is built from them. signature and
  // public_key are not part of it and can be filled in afterwards.
  ORVA_ASSIGN_OR_RETURN(std::string text, c.SignedText());
  ORVA_ASSIGN_OR_RETURN(c.signature, crypto::Ed25519Sign(private_key, text));
  ORVA_ASSIGN_OR_RETURN(c.public_key, crypto::Ed25519PublicKeyOf(private_key));
  return c;
}

void WriteAuditCheckpointJSON(json::Writer& w, const AuditCheckpoint& c) {
  w.BeginObject();
  w.Member("tree_size", c.tree_size)
      .Member("root_hash", encoding::HexEncode(c.root_hash))
      .Member("timestamp", c.timestamp)
      .Member("signature", encoding::HexEncode(c.signature));
  w.EndObject();
}

Result<AuditCheckpoint> ParseAuditCheckpointJSON(std::string_view text) {
  ORVA_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Error::New("checkpoint is not a JSON object");
  // Fetches a required string member and decodes it to exactly the given number of raw bytes; 32
  // bytes means 64 characters in the error text.
  auto hex_member = [&](std::string_view name, size_t bytes) -> Result<std::string> {
    const json::Value* m = v.Find(name);
    if (m == nullptr || !m->is_string()) {
      return Error::New("checkpoint member \"" + std::string(name) + "\" is missing");
    }
    auto raw = encoding::HexDecode(m->string_value());
    if (!raw.ok() || raw->size() != bytes) {
      return Error::New("checkpoint member \"" + std::string(name) + "\" is not " +
                        std::to_string(2 * bytes) + " hexadecimal characters");
    }
    return std::move(raw).value();
  };
  AuditCheckpoint c;
  const json::Value* size = v.Find("tree_size");
  if (size == nullptr || !size->is_number()) {
    return Error::New("checkpoint member \"tree_size\" is missing");
  }
  ORVA_ASSIGN_OR_RETURN(int64_t n, size->AsInt64());
  // This must precede the cast, which would turn -1 into 18446744073709551615.
  if (n < 0) return Error::New("checkpoint member \"tree_size\" is negative");
  c.tree_size = static_cast<uint64_t>(n);
  ORVA_ASSIGN_OR_RETURN(c.root_hash, hex_member("root_hash", 32));
  ORVA_ASSIGN_OR_RETURN(c.signature, hex_member("signature", 64));
  const json::Value* ts = v.Find("timestamp");
  if (ts == nullptr || !ts->is_string()) {
    return Error::New("checkpoint member \"timestamp\" is missing");
  }
  // Kept as text and not parsed as a time, because the signature covers these exact characters.
  c.timestamp = ts->string_value();
  return c;
}

}  // namespace orva::domain
