// HeaderField: one fixed response header of the landing page or the brand images.
//
// The values point into static storage and stay valid for the life of the process, so the
// lists built from them can be shared by every request thread without copying.
#pragma once

#include <string_view>

namespace orva::handler::landing {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

}  // namespace orva::handler::landing
