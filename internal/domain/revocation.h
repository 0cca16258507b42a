// The revocation reason vocabulary: exactly five codes, compared case-sensitively.
#pragma once

#include <array>
#include <string_view>

namespace orva::domain {

inline constexpr std::string_view kReasonKeyCompromised = "KEY_COMPROMISED";
inline constexpr std::string_view kReasonCopyrightDispute = "COPYRIGHT_DISPUTE";
inline constexpr std::string_view kReasonFraud = "FRAUD";
inline constexpr std::string_view kReasonDuplicate = "DUPLICATE";
inline constexpr std::string_view kReasonTest = "TEST";

inline constexpr std::array<std::string_view, 5> kRevocationReasons = {
    kReasonKeyCompromised, kReasonCopyrightDispute, kReasonFraud, kReasonDuplicate, kReasonTest};

// True for exactly the five codes above ("fraud" in lower case is not one).
[[nodiscard]] constexpr bool IsValidRevocationReason(std::string_view code) {
  for (std::string_view r : kRevocationReasons) {
    if (code == r) return true;
  }
  return false;
}

}  // namespace orva::domain
