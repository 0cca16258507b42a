// Comparison of secrets (MACs, tokens, keys) without timing that depends on their contents.
//
// Thread-safety: pure; may be called from any thread.
#pragma once

#include <string_view>

namespace orva::platform::encoding {

// True when `a` and `b` hold the same bytes. The time taken depends only on the lengths: when
// they differ the answer is false at once (lengths are not secret), otherwise every byte is
// compared (CRYPTO_memcmp).
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orva::platform::encoding
