#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace orva::config {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  size_t begin = s.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kWhitespace);
  return s.substr(begin, end - begin + 1);
}

// Strips every leading and trailing quote character, double or single, in any mix.
std::string_view StripQuotes(std::string_view s) {
  constexpr std::string_view kQuotes = "\"'";
  size_t begin = s.find_first_not_of(kQuotes);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kQuotes);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

void LoadDotEnv() {
  std::ifstream file(".env", std::ios::binary);
  if (!file) return;
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) return;
  const std::string text = content.str();

  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string key(Trim(line.substr(0, eq)));
        std::string value(StripQuotes(Trim(line.substr(eq + 1))));
        const char* current = std::getenv(key.c_str());
        bool present = current != nullptr && current[0] != '\0';
        // setenv refuses names containing '='; that cannot happen after the split, and any
        // other refusal is ignored as a silent skip.
        if (!present && !key.empty()) (void)::setenv(key.c_str(), value.c_str(), 1);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace orva::config
