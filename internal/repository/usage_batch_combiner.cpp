#include "internal/repository/usage_batch_combiner.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace orva::repository {

using platform::context::Context;
using platform::errors::Error;

// One Apply call: its batch, and once its group has been applied, its outcomes. Lives on the
// caller's stack. Other threads touch it with mu_ held (and notify `wake` before letting go of
// mu_, so that the caller cannot return and destroy it in between), except the leader, which
// fills in the outcomes of its group's members without the lock while they wait for `done`.
struct UsageBatchCombiner::Caller {
  const Context& ctx;
  std::span<const UsageIncrement> additions;
  Outcomes outcomes;
  bool in_group = false;  // taken off the queue into a group; it no longer leaves on its deadline
  bool done = false;      // outcomes filled in
  std::condition_variable wake;
};

namespace {

bool PastDeadline(const Context& ctx, std::chrono::steady_clock::time_point now) {
  return ctx.deadline && *ctx.deadline <= now;
}

}  // namespace

UsageBatchCombiner::UsageBatchCombiner(BatchFunction apply, Error expired,
                                       size_t max_group_additions)
    : apply_(std::move(apply)),
      expired_(std::move(expired)),
      max_group_additions_(std::max<size_t>(max_group_additions, 1)) {}

UsageBatchCombiner::Outcomes UsageBatchCombiner::Apply(const Context& ctx,
                                                       std::span<const UsageIncrement> additions) {
  if (additions.empty()) return {};
  Caller me{.ctx = ctx, .additions = additions};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  for (;;) {
    if (me.done) return std::move(me.outcomes);
    if (!me.in_group && PastDeadline(ctx, std::chrono::steady_clock::now())) {
      // Still queued: leave, and hand the lead on if it was ours to take.
      queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
      if (!applying_ && !queue_.empty()) queue_.front()->wake.notify_one();
      Expire(me);
      return std::move(me.outcomes);
    }
    if (!applying_ && queue_.front() == &me) break;
    if (!me.in_group && ctx.deadline) {
      me.wake.wait_until(lock, *ctx.deadline);
    } else {
      me.wake.wait(lock);
    }
  }

  // This caller leads the next group.
  applying_ = true;
  const std::vector<Caller*> group = FormGroup(me);
  lock.unlock();
  ApplyGroup(group);
  lock.lock();
  for (Caller* member : group) {
    member->done = true;
    if (member != &me) member->wake.notify_one();
  }
  applying_ = false;
  if (!queue_.empty()) queue_.front()->wake.notify_one();
  return std::move(me.outcomes);
}

size_t UsageBatchCombiner::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::vector<UsageBatchCombiner::Caller*> UsageBatchCombiner::FormGroup(Caller& leader) {
  // The leader has just checked its own deadline, and takes part whatever its batch's size.
  const auto now = std::chrono::steady_clock::now();
  std::vector<Caller*> group = {&leader};
  leader.in_group = true;
  size_t additions = leader.additions.size();
  queue_.pop_front();
  while (!queue_.empty()) {
    Caller& next = *queue_.front();
    if (PastDeadline(next.ctx, now)) {
      queue_.pop_front();
      Expire(next);
      next.done = true;
      next.wake.notify_one();
      continue;
    }
    if (additions + next.additions.size() > max_group_additions_) break;
    additions += next.additions.size();
    next.in_group = true;
    group.push_back(&next);
    queue_.pop_front();
  }
  return group;
}

void UsageBatchCombiner::ApplyGroup(std::span<Caller* const> group) {
  // The earliest deadline among the members; no event loop, since the batch function blocks.
  Context ctx;
  size_t total = 0;
  for (const Caller* member : group) {
    if (member->ctx.deadline && (!ctx.deadline || *member->ctx.deadline < *ctx.deadline)) {
      ctx.deadline = member->ctx.deadline;
    }
    total += member->additions.size();
  }
  std::vector<UsageIncrement> concatenated;
  std::span<const UsageIncrement> batch = group.front()->additions;
  if (group.size() > 1) {
    concatenated.reserve(total);
    for (const Caller* member : group) {
      concatenated.insert(concatenated.end(), member->additions.begin(), member->additions.end());
    }
    batch = concatenated;
  }
  Outcomes outcomes = apply_(ctx, batch);
  if (outcomes.size() != total) {
    // A batch function that breaks its contract: no member can tell which outcome is its own.
    const Error broken = Error::New("the store answered " + std::to_string(outcomes.size()) +
                                    " outcomes for a batch of " + std::to_string(total));
    outcomes.assign(total, broken);
  }
  auto next = outcomes.begin();
  for (Caller* member : group) {
    const auto end = next + static_cast<std::ptrdiff_t>(member->additions.size());
    member->outcomes.assign(std::make_move_iterator(next), std::make_move_iterator(end));
    next = end;
  }
}

void UsageBatchCombiner::Expire(Caller& caller) const {
  caller.outcomes.assign(caller.additions.size(), expired_);
}

}  // namespace orva::repository
