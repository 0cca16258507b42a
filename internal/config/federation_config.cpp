/*
 * Turns the file named by an environment variable into checked federation settings. The loader
 * reads the file whole and hands its text to the parser, which decodes the JSON into a
 * default-constructed FederationConfig and then checks the registries against each other. Duration
 * members pass through a helper that takes either a number or a text. Failures come back as error
 * results, not exceptions: the helper adds the member's name and the loader the variable and path,
 * so the final message says where the bad value stands.
 */
#include "internal/config/federation_config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"

namespace orva::config {

namespace {

namespace errors = platform::errors;
namespace json = platform::json;
using errors::Error;
using errors::Result;
using errors::Status;

// Writes *out only on success, so a refused member leaves the earlier value in place. A number
// counts as nanoseconds, 5000000000 being 5 s, and a fraction such as 1.5 is refused.
Status DecodeDuration(std::string_view member, const json::Value& v,
                      std::chrono::nanoseconds* out) {
  if (v.is_number()) {
    auto n = v.AsInt64();
    if (!n.ok()) {
      return Error::New(fmt::format("{}: expected integer nanoseconds or a duration text", member));
    }
    *out = std::chrono::nanoseconds(*n);
    return errors::Ok();
  }
  if (!v.is_string()) return json::ObjectDecoder::TypeError(member, "duration", v);
  auto d = ParseFederationDuration(v.string_value());
  if (!d.ok()) return d.error().Wrap(member);
  *out = *d;
  return errors::Ok();
}

}  // namespace

Result<std::chrono::nanoseconds> ParseFederationDuration(std::string_view text) {
  const Error bad = Error::New(fmt::format("invalid duration \"{}\"", text));
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too. Zero is the one amount accepted
  // without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    const std::string number(s.substr(0, i));
    // The scan takes digits and dots only, so what is left to refuse is no digit at all or more
    // than one dot: "1.2.3" has its first dot at 1 and its last at 3. Without a dot both searches
    // give npos and agree.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return bad;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    // The unit runs up to the next digit or dot: "1m30s" gives "m", then "s". Nothing is trimmed,
    // so "5 seconds" yields " seconds" and is refused, as is the empty unit of "5".
    const std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else
      return bad;
    // Terms add up in nanoseconds, in any order of units: "1m30s" is 60e9 + 30e9 = 90e9.
    total += std::strtold(number.c_str(), nullptr) * scale;
  }
  // The magnitude is tested before rounding, because llround gives no usable result outside its
  // range. The sign is applied last.
  if (total > static_cast<long double>(INT64_MAX)) return bad;
  const auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

Result<FederationConfig> ParseFederationConfig(std::string_view json_text) {
  auto value = json::Parse(json_text);
  if (!value.ok()) return value.error();
  FederationConfig fc;
  json::ObjectDecoder d(*value);
  d.Array<RegistryTarget>("registries", &fc.registries,
                          [](const json::Value& v, RegistryTarget* t) -> Status {
                            json::ObjectDecoder rd(v);
                            rd.Field("registry_id", &t->registry_id)
                                .Field("url", &t->url)
                                .Field("public_key", &t->public_key);
                            return rd.Finish();
                          })
      .Field("per_registry_timeout",
             [&](const json::Value& v) {
               return DecodeDuration("per_registry_timeout", v, &fc.per_registry_timeout);
             })
      .Field("federation_deadline",
             [&](const json::Value& v) {
               return DecodeDuration("federation_deadline", v, &fc.federation_deadline);
             })
      .Field("require_all_consensus", &fc.require_all_consensus)
      .Field("local_override_enabled", &fc.local_override_enabled)
      .Field("allow_unpinned_registries", &fc.allow_unpinned_registries);
  // The chained calls return the decoder, not a status, so a bad member comes to light only here;
  // fc must not be used before this check.
  ORVA_RETURN_IF_ERROR(d.Finish());

  std::set<std::string> seen;
  for (size_t i = 0; i < fc.registries.size(); ++i) {
    const auto& r = fc.registries[i];
    // An empty public_key passes, whatever allow_unpinned_registries says.
    if (r.registry_id.empty() || r.url.empty()) {
      return Error::New(fmt::format("registries[{}]: registry_id and url are required", i));
    }
    // Identifiers are compared exactly, case included. The error names the later of two equal
    // entries: "a", "a" reports registries[1].
    if (!seen.insert(r.registry_id).second) {
      return Error::New(
          fmt::format("registries[{}]: duplicate registry_id \"{}\"", i, r.registry_id));
    }
  }
  return fc;
}

Result<FederationConfig> LoadFederationConfig() {
  // getenv needs a terminated string, which a string_view does not promise. The temporary may die
  // after the call, since the result points into the environment.
  const char* path = std::getenv(std::string(kFederationConfigFileVariable).c_str());
  if (path == nullptr || *path == '\0') return FederationConfig{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  if (in) buffer << in.rdbuf();
  // A failed open shows in `in`. An empty file marks only `buffer` as failed, so it goes on to the
  // parser, which refuses the empty text.
  if (!in || in.bad()) {
    return Error::New(
        fmt::format("invalid {}: cannot read \"{}\"", kFederationConfigFileVariable, path));
  }
  auto fc = ParseFederationConfig(buffer.str());
  if (!fc.ok()) {
    return fc.error().Wrap(fmt::format("invalid {} \"{}\"", kFederationConfigFileVariable, path));
  }
  return fc;
}

}  // namespace orva::config
