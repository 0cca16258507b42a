// Signed pagination cursors of the ecosystem API (registry node listing, analytics statistics).
//
// A cursor names where the next page starts and binds that position to the operation, the
// calling organization and, for the statistics, the query window. Token form:
//
//   base64url-nopad(payload JSON) "." hex(HMAC-SHA-256(key, payload JSON))
//
// The payload JSON is the compact object of CursorPayload's members in declared order, every
// member always written, <, > and & escaped. The key is CURSOR_SECRET_KEY, read from the
// environment on every call (at least 32 bytes, used as raw bytes). While that key is being
// rotated, CURSOR_SECRET_KEY_PREVIOUS (when set, also at least 32 bytes) holds the key it
// replaced: cursors are signed with the new key only, and a cursor signed with either is
// accepted, so those already handed out keep working for their lifetime. A cursor lives for
// kCursorLifetimeSeconds after its "issued_at"; nothing is stored server-side.
//
// ParseCursor checks, in this order: empty token ("empty cursor"), key, two dot-separated parts,
// Base64, hexadecimal 32-byte MAC, MAC (constant time), payload JSON, age (ErrExpiredCursor,
// text "expired_cursor"), op and organization, then query hash, filter, limit and sort when
// expected values are given. Every refusal other than the first two and expiry is
// domain::ErrInvalidRequest.
//
// Thread-safety: pure apart from reading the environment and the clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/timefmt/clock.h"

namespace orva::service {

inline constexpr int64_t kCursorLifetimeSeconds = 900;
inline constexpr std::string_view kCursorSecretKeyVariable = "CURSOR_SECRET_KEY";
inline constexpr std::string_view kPreviousCursorSecretKeyVariable = "CURSOR_SECRET_KEY_PREVIOUS";
inline constexpr size_t kMinCursorSecretKeyBytes = 32;

inline const platform::errors::Error ErrCursorSecretKey = platform::errors::Error::New(
    "CURSOR_SECRET_KEY environment variable is required and must be at least 32 UTF-8 bytes");
inline const platform::errors::Error ErrEmptyCursor = platform::errors::Error::New("empty cursor");
// Its text is exactly "expired_cursor"; callers answer it with 410.
inline const platform::errors::Error ErrExpiredCursor =
    platform::errors::Error::New("expired_cursor");

struct CursorPayload {
  std::string op;                 // "op": "nodes" or "stats"
  std::string query_hash;         // "query_hash"
  std::string filter;             // "filter"
  int64_t limit = 0;              // "limit"
  std::string sort;               // "sort"
  std::string org_id;             // "org_id"
  int64_t issued_at = 0;          // "issued_at": Unix seconds
  std::string last_bucket_start;  // "last_bucket_start"
  std::string last_id;            // "last_id"
};

// The key bytes of CURSOR_SECRET_KEY, or ErrCursorSecretKey.
[[nodiscard]] platform::errors::Result<std::string> GetCursorSecretKey();

// The payload's JSON text as signed.
[[nodiscard]] std::string CursorPayloadJSON(const CursorPayload& payload);

// The token for `payload`, or ErrCursorSecretKey.
[[nodiscard]] platform::errors::Result<std::string> SignCursor(const CursorPayload& payload);

// The checks described above. Empty expected_query_hash/expected_filter/expected_sort and an
// expected_limit of 0 or less are not checked; op and organization always are. `clock` gives the
// current time for the age test.
[[nodiscard]] platform::errors::Result<CursorPayload> ParseCursor(
    std::string_view token, std::string_view expected_op, std::string_view expected_query_hash,
    std::string_view expected_filter, std::string_view expected_org_id, int64_t expected_limit,
    std::string_view expected_sort,
    const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock());

}  // namespace orva::service
