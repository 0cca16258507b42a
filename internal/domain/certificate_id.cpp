#include "internal/domain/certificate_id.h"

namespace orva::domain {

// ECMAScript's "$" without the multiline flag matches only at the very end of the input.
const std::regex kCertIDRegex("^[0-9a-f]{64}$", std::regex::ECMAScript | std::regex::optimize);

// The same language as kCertIDRegex, without the regex engine: this runs once per analytics
// event and per ecosystem query.
bool IsCertID(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace orva::domain
