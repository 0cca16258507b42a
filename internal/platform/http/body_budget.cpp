/*
 * Counts reserved bytes in one atomic total, while each lease remembers its own share and gives it
 * back on reset, move assignment or destruction.
 */
#include "internal/platform/http/body_budget.h"

#include <utility>

namespace orva::platform::http {

bool BodyBudget::TryReserve(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids overflow in used + bytes: with limit 100 and 70 used, 40
    // is refused because 70 > 60. A failed exchange reloads used, so the check runs again.
    if (limit_ != 0 && (bytes > limit_ || used > limit_ - bytes)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Lease::Grow(uint64_t bytes) {
  // Without a budget growth succeeds uncounted: bytes_ stays 0.
  if (budget_ == nullptr) return true;
  if (!budget_->TryReserve(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BodyBudget::Lease::Reset() {
  if (budget_ != nullptr && bytes_ != 0) budget_->Release(bytes_);
  bytes_ = 0;
}

}  // namespace orva::platform::http
