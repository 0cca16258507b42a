#include "internal/repository/usage_batch_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orva::repository {
namespace {

using platform::context::Context;
using platform::errors::Error;
using Outcomes = UsageBatchCombiner::Outcomes;
using Deadline = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

const Error kExpired = Error::New("expired in the test");

// What the batch function was handed once.
struct Group {
  std::optional<Deadline> deadline;
  std::vector<std::string> asset_ids;
};

// A batch function that records every group it is handed and answers each addition with its
// asset and its place in the group as the total. While held, every group waits in it.
class FakeBatches {
 public:
  UsageBatchCombiner::BatchFunction Function() {
    return [this](const Context& ctx, std::span<const UsageIncrement> additions) {
      return Apply(ctx, additions);
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // From now on every answer lacks its last outcome.
  void AnswerOneShort() {
    std::lock_guard lock(mu_);
    one_short_ = true;
  }
  // Whether n groups came within a minute.
  bool WaitForGroups(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 1min, [&] { return groups_.size() >= n; });
  }
  std::vector<Group> Groups() const {
    std::lock_guard lock(mu_);
    return groups_;
  }

 private:
  Outcomes Apply(const Context& ctx, std::span<const UsageIncrement> additions) {
    std::unique_lock lock(mu_);
    Group group{.deadline = ctx.deadline, .asset_ids = {}};
    for (const UsageIncrement& a : additions) group.asset_ids.emplace_back(a.asset_id);
    groups_.push_back(std::move(group));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    Outcomes out;
    for (size_t i = 0; i < additions.size(); ++i) {
      out.push_back(UsageStat{.asset_id = std::string(additions[i].asset_id),
                              .total_usage_count = static_cast<int64_t>(i)});
    }
    if (one_short_ && !out.empty()) out.pop_back();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool one_short_ = false;
  std::vector<Group> groups_;
};

// "prefix0" .. "prefix<n-1>".
std::vector<std::string> Ids(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// One Apply call on its own thread, over a batch it owns (one addition of 1 per asset).
class Call {
 public:
  Call(UsageBatchCombiner& combiner, std::vector<std::string> ids, Context ctx = {})
      : ids_(std::move(ids)), ctx_(ctx) {
    for (const std::string& id : ids_) additions_.push_back({id, 1, ""});
    thread_ = std::thread([this, &combiner] { outcomes_ = combiner.Apply(ctx_, additions_); });
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& ids() const { return ids_; }
  const Outcomes& outcomes() {
    Join();
    return outcomes_;
  }

 private:
  std::vector<std::string> ids_;
  std::vector<UsageIncrement> additions_;
  Context ctx_;
  Outcomes outcomes_;
  std::thread thread_;
};

// Whether `done` came true; gives up after a minute, so that a fault fails the test instead of
// hanging it.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 1min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each outcome is the call's own addition, at places first, first+1, ... of its group.
void ExpectAnswered(Call& call, int64_t first) {
  const Outcomes& out = call.outcomes();
  ASSERT_EQ(out.size(), call.ids().size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(call.ids()[i]);
    ASSERT_TRUE(out[i].ok()) << out[i].error().message();
    EXPECT_EQ(out[i]->asset_id, call.ids()[i]);
    EXPECT_EQ(out[i]->total_usage_count, first + static_cast<int64_t>(i));
  }
}

// A leader held inside the batch function, and calls queued behind it one at a time, so that
// their arrival order is known.
class UsageBatchCombinerTest : public ::testing::Test {
 protected:
  void Lead(UsageBatchCombiner& combiner) {
    batches_.Hold();
    calls_.push_back(std::make_unique<Call>(combiner, std::vector<std::string>{"lead"}));
    ASSERT_TRUE(batches_.WaitForGroups(1));
  }
  Call& Queue(UsageBatchCombiner& combiner, std::vector<std::string> ids, Context ctx = {}) {
    const size_t queued = combiner.Queued();
    calls_.push_back(std::make_unique<Call>(combiner, std::move(ids), ctx));
    EXPECT_TRUE(WaitUntil([&] { return combiner.Queued() == queued + 1; }));
    return *calls_.back();
  }
  // A test that failed half-way leaves no call stuck in the batch function.
  void TearDown() override { batches_.Release(); }
  std::vector<std::vector<std::string>> GroupIds() const {
    std::vector<std::vector<std::string>> ids;
    for (const Group& g : batches_.Groups()) ids.push_back(g.asset_ids);
    return ids;
  }

  FakeBatches batches_;
  std::vector<std::unique_ptr<Call>> calls_;
};

TEST_F(UsageBatchCombinerTest, CallsQueuedMeanwhileFormTheNextGroupInArrivalOrder) {
  UsageBatchCombiner combiner(batches_.Function(), kExpired);
  Lead(combiner);
  Call& a = Queue(combiner, Ids("a", 2));
  Call& b = Queue(combiner, Ids("b", 1));
  Call& c = Queue(combiner, Ids("c", 3));
  batches_.Release();
  ExpectAnswered(*calls_.front(), 0);
  ExpectAnswered(a, 0);
  ExpectAnswered(b, 2);
  ExpectAnswered(c, 3);
  EXPECT_EQ(GroupIds(), (std::vector<std::vector<std::string>>{
                            {"lead"}, {"a0", "a1", "b0", "c0", "c1", "c2"}}));
  EXPECT_EQ(combiner.Queued(), 0u);
  EXPECT_TRUE(combiner.Apply({}, {}).empty());
  EXPECT_EQ(batches_.Groups().size(), 2u);
}

TEST_F(UsageBatchCombinerTest, GroupsTakeWholeCallsUpToTheBoundAndAnOversizedOneAlone) {
  UsageBatchCombiner combiner(batches_.Function(), kExpired, 5);
  Lead(combiner);
  Call& a = Queue(combiner, Ids("a", 3));
  Call& b = Queue(combiner, Ids("b", 2));
  Call& c = Queue(combiner, Ids("c", 4));
  Call& d = Queue(combiner, Ids("d", 6));
  Call& e = Queue(combiner, Ids("e", 1));
  batches_.Release();
  ExpectAnswered(a, 0);
  ExpectAnswered(b, 3);
  ExpectAnswered(c, 0);
  ExpectAnswered(d, 0);
  ExpectAnswered(e, 0);
  const std::vector<std::vector<std::string>> want = {
      {"lead"}, {"a0", "a1", "a2", "b0", "b1"}, Ids("c", 4), Ids("d", 6), {"e0"}};
  EXPECT_EQ(GroupIds(), want);
}

TEST_F(UsageBatchCombinerTest, GroupRunsUnderTheEarliestDeadlineOfItsMembers) {
  UsageBatchCombiner combiner(batches_.Function(), kExpired);
  Lead(combiner);
  const Deadline soon = std::chrono::steady_clock::now() + 30min;
  Queue(combiner, {"none"});
  Queue(combiner, {"late"}, Context{soon + 30min});
  Queue(combiner, {"soon"}, Context{soon});
  Queue(combiner, {"later"}, Context{soon + 1h});
  batches_.Release();
  for (auto& call : calls_) call->Join();
  const std::vector<Group> groups = batches_.Groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].deadline, std::nullopt);
  EXPECT_EQ(groups[1].deadline, soon);
}

TEST_F(UsageBatchCombinerTest, CallPastItsDeadlineLeavesWithoutJoining) {
  UsageBatchCombiner combiner(batches_.Function(), kExpired);
  Lead(combiner);
  // Queued behind a group that does not finish: it leaves on its own deadline.
  Call& late = *calls_.emplace_back(
      std::make_unique<Call>(combiner, Ids("late", 2), Context::WithTimeout(20ms)));
  for (const auto& outcome : late.outcomes()) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().Is(kExpired));
  }
  EXPECT_EQ(combiner.Queued(), 0u);
  Call& waiting = Queue(combiner, {"waiting"});
  batches_.Release();
  ExpectAnswered(waiting, 0);

  // Already past when no group is running: answered without a group.
  const std::vector<UsageIncrement> past = {{"past", 1, ""}};
  Outcomes out = combiner.Apply(Context{std::chrono::steady_clock::now() - 1s}, past);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].ok());
  EXPECT_TRUE(out[0].error().Is(kExpired));
  EXPECT_EQ(GroupIds(), (std::vector<std::vector<std::string>>{{"lead"}, {"waiting"}}));
  ExpectAnswered(*calls_.emplace_back(std::make_unique<Call>(combiner, Ids("next", 2))), 0);
}

TEST_F(UsageBatchCombinerTest, WrongNumberOfOutcomesFailsEveryMember) {
  UsageBatchCombiner combiner(batches_.Function(), kExpired);
  Lead(combiner);
  Queue(combiner, Ids("a", 2));
  Queue(combiner, Ids("b", 1));
  batches_.AnswerOneShort();
  batches_.Release();
  for (size_t k = 1; k < calls_.size(); ++k) {
    for (const auto& outcome : calls_[k]->outcomes()) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), "the store answered 2 outcomes for a batch of 3");
    }
  }
}

// Many callers at once (no hold): every call gets exactly its own additions' outcomes, and the
// groups together hold every addition once.
TEST_F(UsageBatchCombinerTest, ConcurrentCallersEachGetTheirOwnOutcomes) {
  UsageBatchCombiner combiner(batches_.Function(), kExpired, 64);
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCallsPerThread; ++c) {
        const std::vector<std::string> ids =
            Ids(std::to_string(t) + "/" + std::to_string(c) + "/", 1 + (t + c) % 10);
        std::vector<UsageIncrement> additions;
        for (const std::string& id : ids) additions.push_back({id, 1, ""});
        const Outcomes out = combiner.Apply({}, additions);
        if (out.size() != ids.size()) {
          wrong++;
          continue;
        }
        for (size_t i = 0; i < out.size(); ++i) {
          if (!out[i].ok() || out[i]->asset_id != ids[i]) wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  size_t additions = 0;
  for (const Group& g : batches_.Groups()) {
    EXPECT_LE(g.asset_ids.size(), 64u);
    additions += g.asset_ids.size();
  }
  size_t want = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kCallsPerThread; ++c) want += 1 + (t + c) % 10;
  }
  EXPECT_EQ(additions, want);
  EXPECT_EQ(combiner.Queued(), 0u);
}

}  // namespace
}  // namespace orva::repository
