#include "internal/platform/pg/wire.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <climits>

#include "internal/platform/log/log.h"
#include "internal/platform/pg/errors.h"

namespace orva::platform::pg::internal {
namespace {

using errors::Error;
using errors::Result;

constexpr Oid kByteaOid = 17;

}  // namespace

// NOTICE chatter (e.g. "relation already exists, skipping" from re-run migrations) is dropped;
// warnings reach the process log.
const char* const kSessionSetup =
    "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO, YMD'; SET client_encoding TO 'UTF8'; "
    "SET client_min_messages TO 'warning'";

std::string TrimmedMessage(const char* text) {
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // libpq writes multi-line messages; one line reads better in a log.
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s.empty() ? "unknown libpq error" : s;
}

Error ServerError(const PGresult* res) {
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (code == nullptr || primary == nullptr) {
    return Error::New(TrimmedMessage(PQresultErrorMessage(res)));
  }
  std::string text =
      fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, code);
  return Error::WithCause(std::move(text), SqlStateError(code));
}

// libpq would print server notices raw on standard error; send them through the process log so
// every line keeps its date prefix.
void LogNotice(void* /*arg*/, const char* message) {
  log::Print("[WARN] database: " + TrimmedMessage(message));
}

Result<WireParams> ToWire(std::string_view sql, std::span<const Param> params) {
  if (sql.find('\0') != std::string_view::npos) {
    return Error::New("statement text contains a NUL byte");
  }
  if (params.size() > 65535) return Error::New("more than 65535 statement parameters");
  const size_t n = params.size();
  WireParams w{std::vector<Oid>(n, 0), std::vector<const char*>(n, nullptr), std::vector<int>(n, 0),
               std::vector<int>(n, 0)};
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    switch (p.kind()) {
      case Param::Kind::kNull:
        break;
      case Param::Kind::kText:
        // Text parameters travel as C strings; an embedded NUL would silently cut the value.
        if (p.data().find('\0') != std::string_view::npos) {
          return Error::New(fmt::format("text parameter ${} contains a NUL byte", i + 1));
        }
        w.values[i] = p.c_str();
        break;
      case Param::Kind::kBytes:
        if (p.data().size() > static_cast<size_t>(INT_MAX)) {
          return Error::New(fmt::format("parameter ${} is too large", i + 1));
        }
        // A zero-length value still needs a non-null pointer, or libpq would send NULL.
        w.values[i] = p.data().empty() ? "" : p.data().data();
        w.lengths[i] = static_cast<int>(p.data().size());
        w.formats[i] = 1;
        w.types[i] = kByteaOid;
        break;
    }
  }
  return w;
}

int SendStatement(PGconn* conn, const std::string& name, std::string_view sql, const WireParams& w,
                  ResultFormat format) {
  const int n = static_cast<int>(w.values.size());
  const int result_format = static_cast<int>(format);
  if (!name.empty()) {
    return PQsendQueryPrepared(conn, name.c_str(), n, w.values.data(), w.lengths.data(),
                               w.formats.data(), result_format);
  }
  const std::string text(sql);
  return PQsendQueryParams(conn, text.c_str(), n, w.types.data(), w.values.data(), w.lengths.data(),
                           w.formats.data(), result_format);
}

std::string PreparedKey(std::string_view sql, std::span<const Oid> types) {
  std::string key;
  key.reserve(types.size() + 1 + sql.size());
  for (Oid t : types) key.push_back(t == kByteaOid ? 'b' : '-');
  key.push_back(':');
  key.append(sql);
  return key;
}

}  // namespace orva::platform::pg::internal
