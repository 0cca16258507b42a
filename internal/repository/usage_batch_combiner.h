// UsageBatchCombiner: group commit for a store's batch of additions. Concurrent Apply calls on
// one combiner are combined into one call of the store's batch function, so that N batches
// waiting for the same rows cost one statement and one flush to disk instead of N in a row.
//
// A call enqueues its additions. When no group is being applied, the first caller in the queue
// becomes the leader: it takes the queued batches in arrival order, whole, up to
// max_group_additions additions (at least one batch, however large), applies their
// concatenation by one call of the batch function on its own thread, hands every member the
// outcomes of its own additions and wakes it; the next caller in the queue then leads the next
// group. The others wait on a condition variable, so no call depends on a free worker thread.
//
// Deadlines: a group runs under the earliest deadline among its members, so that none of them
// waits past its own deadline because of a later one; the group's context has no event loop (the
// batch function blocks). A caller whose deadline passes while it is still queued, or has passed
// when a group is formed, leaves without joining: each of its additions reports `expired`.
//
// Outcomes are those of the batch function over the concatenation: each addition's as if the
// group's additions had been made one by one in that order; when the function fails the group as
// a whole (its commit), every member reports that failure.
//
// Memory: the queue holds pointers to the callers' own spans; a group holds one view per
// addition and its outcomes while it runs. Both are bounded by the callers in flight.
//
// Thread-safety: Apply may be called from any number of threads at once. Every Apply call must
// have returned before the combiner is destroyed; destroying an idle combiner waits for nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/repository/usage_repository.h"

namespace orva::repository {

class UsageBatchCombiner {
 public:
  using Outcomes = std::vector<platform::errors::Result<UsageStat>>;
  // The store's batch method: one outcome per addition, in order (UsageRepository's contract).
  using BatchFunction =
      std::function<Outcomes(const platform::context::Context&, std::span<const UsageIncrement>)>;

  static constexpr size_t kDefaultMaxGroupAdditions = 4096;

  // `apply` runs one group at a time; `expired` is what each addition of a caller that left on
  // its deadline reports. A max_group_additions of 0 counts as 1.
  UsageBatchCombiner(BatchFunction apply, platform::errors::Error expired,
                     size_t max_group_additions = kDefaultMaxGroupAdditions);
  UsageBatchCombiner(const UsageBatchCombiner&) = delete;
  UsageBatchCombiner& operator=(const UsageBatchCombiner&) = delete;

  // The outcomes of `additions` (which must stay valid until the call returns), one per addition
  // in order, applied in a group with whatever other batches are queued meanwhile. No additions:
  // no outcomes, at once.
  [[nodiscard]] Outcomes Apply(const platform::context::Context& ctx,
                               std::span<const UsageIncrement> additions);

  // Callers queued for a later group (not those of the group being applied).
  [[nodiscard]] size_t Queued() const;

 private:
  struct Caller;

  // Takes the next group off the queue, the leader first; callers already past their deadline
  // are answered and woken instead. mu_ held.
  std::vector<Caller*> FormGroup(Caller& leader);
  // Applies `group` and fills in each member's outcomes. mu_ not held.
  void ApplyGroup(std::span<Caller* const> group);
  // Answers a caller that leaves on its deadline.
  void Expire(Caller& caller) const;

  const BatchFunction apply_;
  const platform::errors::Error expired_;
  const size_t max_group_additions_;

  mutable std::mutex mu_;
  std::deque<Caller*> queue_;  // callers not yet in a group, in arrival order
  bool applying_ = false;      // a leader is forming or applying a group
};

}  // namespace orva::repository
