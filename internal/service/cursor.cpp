/*
 * Turns a page position into a signed token and back, keeping no state between calls. SignCursor
 * reads the key, serialises the payload and appends a MAC over that JSON. ParseCursor runs the
 * same steps backwards: it splits and decodes the token, compares the MAC, and only then parses
 * the JSON and tests its age and bindings. Both take the key from the environment each time, so a
 * changed key takes effect on the next call.
 */
#include "internal/service/cursor.h"

#include <cstdlib>

#include "internal/domain/errors.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/constant_time.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace orva::service {

namespace {

namespace errors = platform::errors;
namespace encoding = platform::encoding;
namespace json = platform::json;
using domain::ErrInvalidRequest;

}  // namespace

errors::Result<std::string> GetCursorSecretKey() {
  // The name is a string_view, so it is copied into a string to give getenv a terminated name. A
  // key of 31 bytes is refused, one of 32 accepted.
  const char* key = std::getenv(std::string(kCursorSecretKeyVariable).c_str());
  if (key == nullptr || std::string_view(key).size() < kMinCursorSecretKeyBytes) {
    return ErrCursorSecretKey;
  }
  return std::string(key);
}

std::string CursorPayloadJSON(const CursorPayload& p) {
  json::Writer w;
  w.BeginObject()
      .Member("op", p.op)
      .Member("query_hash", p.query_hash)
      .Member("filter", p.filter)
      .Member("limit", p.limit)
      .Member("sort", p.sort)
      .Member("org_id", p.org_id)
      .Member("issued_at", p.issued_at)
      .Member("last_bucket_start", p.last_bucket_start)
      .Member("last_id", p.last_id)
      .EndObject();
  // Texts and integers only: the writer cannot fail here.
  auto text = w.Finish();
  return text.ok() ? std::move(text).value() : std::string();
}

errors::Result<std::string> SignCursor(const CursorPayload& payload) {
  ORVA_ASSIGN_OR_RETURN(std::string key, GetCursorSecretKey());
  const std::string body = CursorPayloadJSON(payload);
  // The MAC covers the raw JSON, not its Base64 form, so ParseCursor has to decode the body before
  // it can compare.
  const std::string mac = platform::crypto::HmacSha256(key, body);
  return encoding::Base64RawUrlEncode(body) + "." + encoding::HexEncode(mac);
}

errors::Result<CursorPayload> ParseCursor(std::string_view token, std::string_view expected_op,
                                          std::string_view expected_query_hash,
                                          std::string_view expected_filter,
                                          std::string_view expected_org_id, int64_t expected_limit,
                                          std::string_view expected_sort,
                                          const platform::timefmt::Clock& clock) {
  if (token.empty()) return ErrEmptyCursor;
  ORVA_ASSIGN_OR_RETURN(std::string key, GetCursorSecretKey());

  const size_t dot = token.find('.');
  // Neither encoding uses a dot, so a well-formed token has exactly one.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return ErrInvalidRequest;
  }
  auto body = encoding::Base64RawUrlDecode(token.substr(0, dot));
  if (!body.ok()) return ErrInvalidRequest;
  auto mac = encoding::HexDecode(token.substr(dot + 1));
  if (!mac.ok() || mac->size() != platform::crypto::kSha256Size) return ErrInvalidRequest;
  if (!encoding::ConstantTimeEqual(platform::crypto::HmacSha256(key, *body), *mac)) {
    // A cursor handed out before the key was rotated.
    const char* previous = std::getenv(std::string(kPreviousCursorSecretKeyVariable).c_str());
    // The previous key is read only after the current one fails to match. A missing or short
    // previous key counts as no match, not as a configuration error.
    if (previous == nullptr || std::string_view(previous).size() < kMinCursorSecretKeyBytes ||
        !encoding::ConstantTimeEqual(platform::crypto::HmacSha256(previous, *body), *mac)) {
      return ErrInvalidRequest;
    }
  }

  auto value = json::Parse(*body);
  if (!value.ok()) return ErrInvalidRequest;
  CursorPayload p;
  // Members absent from the JSON keep their defaults, an empty text or 0, and unknown members are
  // ignored.
  json::ObjectDecoder d(*value);
  d.Field("op", &p.op)
      .Field("query_hash", &p.query_hash)
      .Field("filter", &p.filter)
      .Field("limit", &p.limit)
      .Field("sort", &p.sort)
      .Field("org_id", &p.org_id)
      .Field("issued_at", &p.issued_at)
      .Field("last_bucket_start", &p.last_bucket_start)
      .Field("last_id", &p.last_id);
  if (!d.Finish().ok()) return ErrInvalidRequest;

  // A future "issued_at" passes; an age that overflows is certainly too old.
  int64_t age = 0;
  // An age of 900 seconds passes and 901 expires; an issue time 3600 seconds ahead gives -3600 and
  // passes. With issued_at at INT64_MIN the difference does not fit, which also counts as expired.
  if (__builtin_sub_overflow(clock.Now().Unix(), p.issued_at, &age) ||
      age > kCursorLifetimeSeconds) {
    return ErrExpiredCursor;
  }
  if (p.op != expected_op || p.org_id != expected_org_id) return ErrInvalidRequest;
  if (!expected_query_hash.empty() && p.query_hash != expected_query_hash) return ErrInvalidRequest;
  if (!expected_filter.empty() && p.filter != expected_filter) return ErrInvalidRequest;
  if (expected_limit > 0 && p.limit != expected_limit) return ErrInvalidRequest;
  if (!expected_sort.empty() && p.sort != expected_sort) return ErrInvalidRequest;
  return p;
}

}  // namespace orva::service
