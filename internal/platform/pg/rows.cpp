/*
 * Turns a libpq result into checked C++ values. Rows hands out a Row that shares the same
 * reference-counted result, and each typed reader of Row first rejects or maps NULL, then branches
 * on the column's wire format: binary values are matched by type OID and length, text values are
 * parsed in full. A value that doesn't fit comes back as an error naming the column, while a bad
 * row or column index aborts the process. Text timestamps go through ParseTimestamp, which also
 * works without a result.
 */
#include "internal/platform/pg/rows.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace orva::platform::pg {
namespace {

using errors::Error;
using errors::Result;

// Type OIDs from pg_type.h (stable across server versions).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

// Binary timestamps count microseconds from 2000-01-01 00:00:00 UTC.
constexpr std::chrono::sys_days kPostgresEpoch =
    std::chrono::sys_days(std::chrono::year(2000) / 1 / 1);

// The loop variable is unsigned char because a plain char may be signed, and a byte such as 0xFF
// would then sign-extend and set all the higher bits. The result is unsigned, so callers restore
// the sign at the column's own width.
uint64_t ReadBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// Returns -1 for a non-hex character, which Bytea tests before combining two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `width` decimal digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t width, int& out) {
  // On failure neither `pos` nor `out` has changed, as both are written only after every digit has
  // passed.
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

namespace internal {
// Runs when the last Row or Rows sharing the result is gone, which ends the life of every view
// returned by Raw.
void ResultDeleter::operator()(pg_result* res) const { PQclear(res); }
}  // namespace internal

// Only the column needs checking here: a Row can be built only by Rows, and Rows::row has already
// checked the row index.
void Row::CheckColumn(int col) const {
  if (col < 0 || col >= PQnfields(res_.get())) {
    std::fprintf(stderr, "pg::Row: column %d out of range (%d columns)\n", col,
                 PQnfields(res_.get()));
    std::abort();
  }
}

// `col` must already have passed CheckColumn, since PQfname returns null for an index out of
// range. The readers ensure this by calling IsNull first.
Error Row::ColumnError(int col, std::string_view what) const {
  return Error::New(fmt::format("column {} ({}): {}", col, PQfname(res_.get(), col), what));
}

bool Row::IsNull(int col) const {
  CheckColumn(col);
  return PQgetisnull(res_.get(), row_, col) != 0;
}

std::string_view Row::Raw(int col) const {
  CheckColumn(col);
  // The length is taken from libpq rather than from a terminator, because binary values may
  // contain zero bytes.
  return std::string_view(PQgetvalue(res_.get(), row_, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row_, col)));
}

std::optional<std::string> Row::OptionalText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return std::string(Raw(col));
}

Result<std::string> Row::Text(int col) const {
  if (IsNull(col)) return ColumnError(col, "unexpected NULL");
  return std::string(Raw(col));
}

Result<std::optional<std::string>> Row::Bytea(int col) const {
  if (IsNull(col)) return std::optional<std::string>();
  std::string_view raw = Raw(col);
  if (PQfformat(res_.get(), col) == 1) return std::optional<std::string>(std::string(raw));
  // Text format: the server's hex output "\x0a1b..." (bytea_output = hex, the default).
  if (!raw.starts_with("\\x") || raw.size() % 2 != 0) {
    return ColumnError(col, "bytea text is not in hex format");
  }
  std::string out;
  // Two characters of prefix, then two per byte: "\x0a1b" has 6 characters and gives (6 - 2) / 2 =
  // 2 bytes, read from indexes 2-3 and 4-5. A bare "\x" gives an empty value, distinct from NULL.
  out.resize((raw.size() - 2) / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(raw[2 + 2 * i]);
    int lo = HexDigit(raw[3 + 2 * i]);
    if (hi < 0 || lo < 0) return ColumnError(col, "invalid hex digit in bytea text");
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return std::optional<std::string>(std::move(out));
}

Result<int64_t> Row::Int64(int col) const {
  if (IsNull(col)) return ColumnError(col, "unexpected NULL");
  std::string_view raw = Raw(col);
  if (PQfformat(res_.get(), col) == 1) {
    Oid type = PQftype(res_.get(), col);
    if ((type == kInt8Oid && raw.size() == 8)) return static_cast<int64_t>(ReadBigEndian(raw));
    if (type == kInt4Oid && raw.size() == 4) {
      // Narrowing to 32 bits first keeps the sign: FF FF FF FE reads as 4294967294, becomes -2 as
      // int32_t and stays -2 when widened. The 16-bit case below works the same way.
      return static_cast<int64_t>(static_cast<int32_t>(ReadBigEndian(raw)));
    }
    if (type == kInt2Oid && raw.size() == 2) {
      return static_cast<int64_t>(static_cast<int16_t>(ReadBigEndian(raw)));
    }
    return ColumnError(col, "binary value is not an integer");
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The end check refuses trailing text, so "12.5" is an error and not 12; empty and overflowing
  // input is caught through `ec`.
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return ColumnError(col, fmt::format("invalid integer '{}'", raw));
  }
  return v;
}

Result<bool> Row::Bool(int col) const {
  if (IsNull(col)) return ColumnError(col, "unexpected NULL");
  std::string_view raw = Raw(col);
  if (PQfformat(res_.get(), col) == 1) {
    if (PQftype(res_.get(), col) == kBoolOid && raw.size() == 1) return raw[0] != 0;
    return ColumnError(col, "binary value is not a boolean");
  }
  // A boolean column arrives as "t" or "f"; the long spellings appear when the query casts it to
  // text.
  if (raw == "t" || raw == "true") return true;
  if (raw == "f" || raw == "false") return false;
  return ColumnError(col, fmt::format("invalid boolean '{}'", raw));
}

Result<Timestamp> Row::Time(int col) const {
  if (IsNull(col)) return ColumnError(col, "unexpected NULL");
  std::string_view raw = Raw(col);
  if (PQfformat(res_.get(), col) == 1) {
    Oid type = PQftype(res_.get(), col);
    if ((type != kTimestampTzOid && type != kTimestampOid) || raw.size() != 8) {
      return ColumnError(col, "binary value is not a timestamp");
    }
    auto micros = static_cast<int64_t>(ReadBigEndian(raw));
    // PostgreSQL sends infinity and -infinity as the two extreme values, so they must be caught
    // before the epoch is added.
    if (micros == INT64_MAX || micros == INT64_MIN) return ColumnError(col, "infinite timestamp");
    return Timestamp(kPostgresEpoch) + std::chrono::microseconds(micros);
  }
  Result<Timestamp> t = ParseTimestamp(raw);
  if (!t.ok()) return ColumnError(col, t.error().message());
  return t;
}

int Rows::size() const { return PQntuples(res_.get()); }
int Rows::ColumnCount() const { return PQnfields(res_.get()); }
// Unlike the readers of Row, a bad index here yields an empty name and doesn't abort.
std::string_view Rows::ColumnName(int col) const {
  const char* name = PQfname(res_.get(), col);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

int64_t Rows::RowsAffected() const {
  const char* n = PQcmdTuples(res_.get());
  // libpq gives an empty string for commands that carry no row count.
  if (n == nullptr || *n == '\0') return 0;
  int64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::string_view Rows::CommandTag() const {
  const char* tag = PQcmdStatus(res_.get());
  return tag == nullptr ? std::string_view() : std::string_view(tag);
}

Row Rows::row(int i) const {
  if (i < 0 || i >= size()) {
    std::fprintf(stderr, "pg::Rows: row %d out of range (%d rows)\n", i, size());
    std::abort();
  }
  return Row(res_, i);
}

Result<Timestamp> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Error::New(fmt::format("invalid timestamp '{}'", s)); };
  size_t pos = 0;
  // Left unset because each is written by a successful ReadDigits, and a failed one returns before
  // any is used.
  int y, mo, d, h, mi, sec;
  if (!ReadDigits(s, pos, 4, y) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, mo) ||
      !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, d)) {
    return bad();
  }
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return bad();
  ++pos;
  if (!ReadDigits(s, pos, 2, h) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, mi) ||
      !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, sec)) {
    return bad();
  }
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are consumed but dropped, so the fraction is truncated to
      // microseconds: ".1234567" gives 123456.
      if (digits < 6) micros = micros * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales short fractions up: ".5" leaves micros at 5 after one digit, and five more
    // multiplications make it 500000.
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  int offset_seconds = 0;
  if (pos < s.size()) {
    char sign = s[pos];
    if (sign == 'Z' && pos + 1 == s.size()) {
      ++pos;
    } else {
      if (sign != '+' && sign != '-') return bad();
      ++pos;
      int oh = 0, om = 0, os = 0;
      if (!ReadDigits(s, pos, 2, oh)) return bad();
      if (pos < s.size() && (!Expect(s, pos, ':') || !ReadDigits(s, pos, 2, om))) return bad();
      if (pos < s.size() && (!Expect(s, pos, ':') || !ReadDigits(s, pos, 2, os))) return bad();
      // The sign covers the whole sum, so "-03:30" is -12600 seconds. The offset is subtracted at
      // the end: 12:00 at "+05:30" (19800 seconds) becomes 06:30 UTC.
      offset_seconds = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    }
  }
  if (pos != s.size()) return bad();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Rejects dates such as February 30 before the conversion to days. Second 60 is let through and
  // rolls over, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  return Timestamp(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros) -
         seconds(offset_seconds);
}

}  // namespace orva::platform::pg
