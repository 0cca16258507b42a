// DetectContentType: the media type of data judged from its first bytes, for bodies and files
// that arrive without one (HTML by its leading tags, XML, PDF, common image, archive and font
// signatures, otherwise text or binary by the bytes present).
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace orva::platform::http {

// Looks at no more than the first 512 bytes of `head`.
[[nodiscard]] std::string_view DetectContentType(std::string_view head);

}  // namespace orva::platform::http
