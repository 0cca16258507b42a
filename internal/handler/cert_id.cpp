#include "internal/handler/cert_id.h"

namespace orva::handler {

// ECMAScript's "$" without the multiline flag matches only at the very end of the input.
const std::regex certIDRegex("^[0-9a-f]{64}$", std::regex::ECMAScript | std::regex::optimize);

bool IsCertID(std::string_view text) {
  return std::regex_match(text.begin(), text.end(), certIDRegex);
}

}  // namespace orva::handler
