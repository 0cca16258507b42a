// BodyBudget: the bytes a server may hold in buffered request bodies at once.
//
// A request's body is read only when its handler asks for it, and its bytes are reserved here
// before they are buffered, step by step as they arrive. A reservation that would pass the limit
// fails, and the server refuses the body (503) instead of allocating it, so the memory held by
// bodies never exceeds the limit however many clients send at once. A connection's read buffer
// that grows past its first 4 KiB read (a long request header) is held here the same way.
//
// Thread-safe: one budget is shared by every connection of a server. A Lease returns its
// bytes when it is destroyed or reset; it must not outlive its budget.
#pragma once

#include <atomic>
#include <cstdint>

namespace orva::platform::http {

class BodyBudget {
 public:
  // `limit` 0 means unlimited.
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  class Lease {
   public:
    Lease() = default;
    explicit Lease(BodyBudget* budget) : budget_(budget) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Reset(); }

    // Adds `bytes` to the reservation; false (and nothing reserved) when the budget would
    // exceed its limit.
    [[nodiscard]] bool Grow(uint64_t bytes);
    // Returns every reserved byte to the budget.
    void Reset();
    [[nodiscard]] uint64_t bytes() const { return bytes_; }
    // The budget's limit (0: unlimited, or no budget).
    [[nodiscard]] uint64_t limit() const { return budget_ != nullptr ? budget_->limit() : 0; }

   private:
    BodyBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  [[nodiscard]] uint64_t limit() const { return limit_; }
  [[nodiscard]] uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  [[nodiscard]] bool TryReserve(uint64_t bytes);
  void Release(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace orva::platform::http
