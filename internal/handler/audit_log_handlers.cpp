/*
 * Answers four read requests on the audit log: a checkpoint, a range of entries, an inclusion
 * proof and a consistency proof. Each handler follows the same path: stop if there is no service,
 * check the query, make one service call, then write either the failure or a JSON body.
 * Unavailable and ReadParams write the refusal themselves, so a handler must return at once when
 * they report one, or it would write a second answer over the first.
 */
#include "internal/handler/audit_log_handlers.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/audit_trail.h"
#include "internal/handler/error_response.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"

namespace orva::handler {
namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;
using platform::encoding::HexEncode;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";
// Used for an absent service as well as a failed read; the cause of a failed read goes to the log
// only.
constexpr std::string_view kFailed = "Failed to read the audit log";

// The two named parameters as numbers, or nullopt after answering 400.
std::optional<std::pair<uint64_t, uint64_t>> ReadParams(const http::Request& req,
                                                        http::Response& resp,
                                                        std::string_view first,
                                                        std::string_view second) {
  resp.SetHeader("Content-Type", "application/json");
  // Names are screened before any value is read, so a query with a stray name is refused for that
  // name even if a required parameter is missing too.
  for (const auto& [name, value] : req.query_params()) {
    if (name != first && name != second) {
      WriteFailureEnvelope(resp, 400, kMalformed, "Unknown query parameter '" + name + "'");
      return std::nullopt;
    }
  }
  uint64_t values[2] = {0, 0};
  const std::string_view names[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    const std::string_view text = req.Query(names[i]);
    const char* end = text.data() + text.size();
    // For an unsigned type from_chars takes no sign and skips no spaces, and it stops at the first
    // character that isn't a digit. "12x" thus parses as 12 with ptr left on the x, which the
    // comparison with end catches. The limit of 18 characters caps the value at
    // 999999999999999999, below the signed 64-bit maximum of 9223372036854775807; leading zeros
    // count towards it.
    auto [ptr, ec] = std::from_chars(text.data(), end, values[i]);
    // Digits only, and within the range of the database's bigint.
    if (text.empty() || text.size() > 18 || ec != std::errc() || ptr != end) {
      WriteFailureEnvelope(resp, 400, kMalformed,
                           "Invalid or missing " + std::string(names[i]) +
                               " parameter: must be a non-negative integer");
      return std::nullopt;
    }
  }
  // The order follows the names the caller passed, not their order in the URL. How the two numbers
  // relate, such as a start beyond the end, isn't checked here.
  return std::make_pair(values[0], values[1]);
}

// Answers a service failure: 400 with the service's reason for a range it refused, else 500.
void WriteFailure(http::Response& resp, const errors::Error& err) {
  // Only this kind has its text sent to the client. The message of any other error is logged and
  // replaced by kFailed.
  if (errors::Is(err, service::ErrAuditOutOfRange)) {
    return WriteFailureEnvelope(resp, 400, kMalformed, err.message());
  }
  platform::log::Printf("[ERROR] Audit log read failed: {}", err.message());
  WriteFailureEnvelope(resp, 500, kMalformed, kFailed);
}

// Call this last, once the outermost object is closed. It sets no Content-Type and relies on the
// handler or ReadParams having done so.
void WriteBody(http::Response& resp, json::Writer& w) {
  auto body = w.FinishDocument();
  resp.set_status(200);
  resp.set_body(body.ok() ? std::move(body).value() : std::string());
}

// Adds a member to an object the caller has already opened and must close afterwards. The hashes
// are raw bytes and leave as hex, two characters per byte, so 32 bytes become 64 characters; an
// empty list gives an empty array.
void WriteHashes(json::Writer& w, const std::vector<std::string>& hashes) {
  w.Key("hashes").BeginArray();
  for (const std::string& h : hashes) w.String(HexEncode(h));
  w.EndArray();
}

// True means the request has already been answered. It sets the Content-Type itself because it
// runs before the handlers or ReadParams do.
bool Unavailable(const std::shared_ptr<service::AuditLogService>& service, http::Response& resp) {
  if (service) return false;
  resp.SetHeader("Content-Type", "application/json");
  WriteFailureEnvelope(resp, 500, kMalformed, kFailed);
  return true;
}

}  // namespace

void AuditLogHandlers::HandleCheckpoint(http::Request& req, http::Response& resp) const {
  if (Unavailable(service_, resp)) return;
  resp.SetHeader("Content-Type", "application/json");
  // This endpoint takes no parameters, so any name is unknown; the first one is reported, and the
  // test for emptiness makes index 0 valid.
  if (!req.query_params().empty()) {
    return WriteFailureEnvelope(resp, 400, kMalformed,
                                "Unknown query parameter '" + req.query_params()[0].first + "'");
  }
  auto cp = service_->Checkpoint(req.context());
  if (!cp.ok()) return WriteFailure(resp, cp.error());
  json::Writer w;
  // No object is opened here, unlike in the other handlers: the domain function is given the fresh
  // writer and has to produce the whole document.
  domain::WriteAuditCheckpointJSON(w, *cp);
  WriteBody(resp, w);
}

void AuditLogHandlers::HandleEntries(http::Request& req, http::Response& resp) const {
  if (Unavailable(service_, resp)) return;
  auto params = ReadParams(req, resp, "start", "end");
  if (!params) return;
  auto entries = service_->Entries(req.context(), params->first, params->second);
  if (!entries.ok()) return WriteFailure(resp, entries.error());
  json::Writer w;
  w.BeginObject().Key("entries").BeginArray();
  for (const service::AuditEntry& e : *entries) {
    // The record is inserted as it stands, without quoting or escaping, so it must itself be a
    // valid JSON value or the whole answer becomes unreadable.
    w.BeginObject().Member("index", e.index).Key("record").Raw(e.record).EndObject();
  }
  w.EndArray().EndObject();
  WriteBody(resp, w);
}

void AuditLogHandlers::HandleInclusionProof(http::Request& req, http::Response& resp) const {
  if (Unavailable(service_, resp)) return;
  auto params = ReadParams(req, resp, "index", "tree_size");
  if (!params) return;
  auto proof = service_->InclusionProof(req.context(), params->first, params->second);
  if (!proof.ok()) return WriteFailure(resp, proof.error());
  json::Writer w;
  // The leaf hash is converted to hex here, as WriteHashes covers only the list that follows it.
  w.BeginObject().Member("leaf_hash", HexEncode(proof->leaf_hash));
  WriteHashes(w, proof->hashes);
  w.EndObject();
  WriteBody(resp, w);
}

void AuditLogHandlers::HandleConsistencyProof(http::Request& req, http::Response& resp) const {
  if (Unavailable(service_, resp)) return;
  auto params = ReadParams(req, resp, "first", "second");
  if (!params) return;
  auto proof = service_->ConsistencyProof(req.context(), params->first, params->second);
  if (!proof.ok()) return WriteFailure(resp, proof.error());
  json::Writer w;
  w.BeginObject();
  // The result is the list of hashes itself, so unlike the inclusion proof there is no leaf hash
  // to write.
  WriteHashes(w, *proof);
  w.EndObject();
  WriteBody(resp, w);
}

}  // namespace orva::handler
