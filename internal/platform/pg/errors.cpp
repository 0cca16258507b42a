/*
 * Gives each SQLSTATE code one shared identity error and finds that code again in a chain of
 * wrapped errors. SqlStateError creates entries in a process-wide registry on first use; SqlState
 * only looks them up, so asking about an unknown code adds nothing. IsConnectionFailure builds on
 * both the named errors and the codes.
 */
#include "internal/platform/pg/errors.h"

#include <map>
#include <mutex>
#include <optional>

namespace orva::platform::pg {
namespace {

constexpr std::string_view kSqlStatePrefix = "SQLSTATE ";

struct SqlStateRegistry {
  std::mutex mu;
  std::map<std::string, Error, std::less<>> by_code;
};

SqlStateRegistry& Registry() {
  static auto* registry = new SqlStateRegistry();  // never destroyed: used from static init
  return *registry;
}

std::optional<Error> LookUp(std::string_view code) {
  SqlStateRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_code.find(code);
  if (it == r.by_code.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Error SqlStateError(std::string_view code) {
  SqlStateRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_code.find(code);
  if (it == r.by_code.end()) {
    std::string text(kSqlStatePrefix);
    text.append(code);
    // Created under the same lock as the lookup: two threads asking for a new code must not end up
    // with two identities.
    it = r.by_code.emplace(std::string(code), Error::New(std::move(text))).first;
  }
  return it->second;
}

std::string SqlState(const Error& err) {
  // Goes from the outermost error inwards; the first match wins.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    std::string_view text = e->message();
    // Exactly 9 + 5 = 14 characters, as in "SQLSTATE 23505".
    if (text.size() != kSqlStatePrefix.size() + 5 || !text.starts_with(kSqlStatePrefix)) continue;
    std::string_view code = text.substr(kSqlStatePrefix.size());
    // Only our own identity errors count; a message that merely looks alike does not.
    if (std::optional<Error> known = LookUp(code); known && e->Is(*known)) {
      return std::string(code);
    }
  }
  return "";
}

bool IsConnectionFailure(const Error& err) {
  // Checked first because such an error need not carry a SQLSTATE.
  if (err.Is(ErrConnectionFailure)) return true;
  std::string code = SqlState(err);
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

}  // namespace orva::platform::pg
