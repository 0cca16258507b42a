// Paging of the ecosystem API's listed endpoints (registry nodes, analytics statistics): the
// page-size rule and its bounds. Cursors themselves are in cursor.h.
//
// Thread-safety: pure function and constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orva::service {

inline constexpr int64_t kDefaultPageSize = 100;
inline constexpr int64_t kMaxPageSize = 500;

// Absent or empty gives `fallback`; otherwise a decimal integer from 1 to kMaxPageSize, nullopt
// when it is not.
[[nodiscard]] std::optional<int64_t> ParsePageSize(std::string_view text, int64_t fallback);

}  // namespace orva::service
