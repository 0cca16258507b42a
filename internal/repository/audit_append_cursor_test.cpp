/*
 * Checks how the appender's position moves over database transactions that end out of order. A
 * table of cases pins single results of After; a repeatable random run then feeds each result back
 * in as the next cursor and looks for transactions taken twice or lost. That run counts a
 * transaction as untaken when its id is at or above next_xact or is listed in pending. The last
 * test covers the array text in which such ids are written and parsed.
 */
#include "internal/repository/audit_append_cursor.h"

#include <gtest/gtest.h>

#include <set>

namespace orva::repository {
namespace {

// An empty last_taken means the step took everything visible in the snapshot; a value means it
// stopped there. For example, cursor {100, {90}} with snapshot {120, {105}} and a stop at 110
// gives {111, {105}}: 90 has ended and drops out, 105 still runs below the new bound and must be
// listed, and ids from 111 up need no listing.
struct AfterCase {
  const char* name;
  AuditAppendCursor cursor;
  TransactionSnapshot snapshot;
  std::optional<uint64_t> last_taken;
  std::optional<PartialTransaction> partial;
  AuditAppendCursor want;
};

TEST(AuditAppendCursorTest, AfterTakesEndedTransactionsAndKeepsRunningOnes) {
  const AfterCase cases[] = {
      {"everything ended", {100, {}}, {120, {}}, std::nullopt, std::nullopt, {120, {}}},
      {"running ones stay pending",
       {100, {}},
       {120, {105, 110}},
       std::nullopt,
       std::nullopt,
       {120, {105, 110}}},
      {"a pending one that ended is taken",
       {100, {90, 95}},
       {120, {95}},
       std::nullopt,
       std::nullopt,
       {120, {95}}},
      {"stopped inside the range", {100, {90}}, {120, {105}}, 110, std::nullopt, {111, {105}}},
      {"stopped among the pending: xmax stays, later pending stay",
       {100, {90, 95, 98}},
       {120, {}},
       95,
       std::nullopt,
       {100, {98}}},
      {"stopped among the pending, one of them still running",
       {100, {90, 95, 98}},
       {120, {90}},
       95,
       std::nullopt,
       {100, {90, 98}}},
      {"a running one above the stop is not listed twice",
       {100, {}},
       {120, {115}},
       110,
       std::nullopt,
       {111, {}}},
      {"nothing has ended since",
       {100, {90}},
       {100, {90}},
       std::nullopt,
       std::nullopt,
       {100, {90}}},
      {"a transaction taken in part stays untaken",
       {100, {}},
       {120, {}},
       104,
       PartialTransaction{105, 77},
       {105, {}, PartialTransaction{105, 77}}},
      {"the rest of a transaction taken in part",
       {105, {}, PartialTransaction{105, 77}},
       {120, {}},
       std::nullopt,
       std::nullopt,
       {120, {}}},
      {"a part-taken one waits while an earlier one is taken",
       {100, {90}, PartialTransaction{105, 77}},
       {120, {}},
       90,
       std::nullopt,
       {100, {}, PartialTransaction{105, 77}}},
      {"a pending one taken in part",
       {100, {90}},
       {120, {}},
       89,
       PartialTransaction{90, 12},
       {100, {90}, PartialTransaction{90, 12}}},
  };
  for (const AfterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AuditAppendCursor got = c.cursor.After(c.snapshot, c.last_taken, c.partial);
    EXPECT_EQ(got.next_xact, c.want.next_xact);
    EXPECT_EQ(got.pending, c.want.pending);
    EXPECT_EQ(got.partial, c.want.partial);
  }
}

// A long simulation against the rule the cursor must keep: each transaction's rows are taken
// exactly once, after the transaction has ended, whatever the order transactions end in and
// wherever the appender stops.
TEST(AuditAppendCursorTest, EveryTransactionIsTakenOnceAfterItEnded) {
  uint64_t seed = 12345;
  // A linear congruential step from a fixed seed, so a failure repeats on the next run. The low
  // bits of such a generator have short periods, hence the shift; n must not be 0.
  const auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  AuditAppendCursor cursor{1000, {}};
  uint64_t next_id = 1000;
  std::set<uint64_t> running;
  std::set<uint64_t> ended_untaken;
  std::set<uint64_t> taken;
  for (int step = 0; step < 5000; ++step) {
    for (uint64_t n = next(4); n > 0; --n) running.insert(next_id++);
    // The ending transaction is drawn at random from the running ones, so a later id can end
    // before an earlier one, which is the case pending exists for.
    for (uint64_t n = next(4); n > 0 && !running.empty(); --n) {
      auto it = running.begin();
      std::advance(it, next(running.size()));
      ended_untaken.insert(*it);
      running.erase(it);
    }
    // next_id has not been handed out yet, which makes it the snapshot's xmax; the set yields the
    // running ids in ascending order.
    TransactionSnapshot snap{next_id, {running.begin(), running.end()}};
    // What the statement would read: ended transactions the cursor has not taken, in order.
    std::vector<uint64_t> visible;
    for (uint64_t id : ended_untaken) {
      const bool untaken = id >= cursor.next_xact ||
                           std::binary_search(cursor.pending.begin(), cursor.pending.end(), id);
      if (untaken) visible.push_back(id);
    }
    std::optional<uint64_t> last;
    size_t take = visible.size();
    // About one step in three with something visible may stop early, after at least one
    // transaction. Otherwise last stays empty and the cursor may pass the whole snapshot.
    if (!visible.empty() && next(3) == 0) {
      take = 1 + next(visible.size());
      last = visible[take - 1];
    }
    for (size_t i = 0; i < take; ++i) {
      ASSERT_TRUE(taken.insert(visible[i]).second) << "taken twice: " << visible[i];
      ended_untaken.erase(visible[i]);
    }
    cursor = cursor.After(snap, last, std::nullopt);
    for (uint64_t id : running) {
      ASSERT_TRUE(id >= cursor.next_xact ||
                  std::binary_search(cursor.pending.begin(), cursor.pending.end(), id))
          << "running transaction " << id << " would never be looked at";
    }
  }
  // Every transaction that ended and that the cursor still calls untaken really is untaken.
  for (uint64_t id : taken) {
    EXPECT_FALSE(id >= cursor.next_xact ||
                 std::binary_search(cursor.pending.begin(), cursor.pending.end(), id))
        << "taken transaction " << id << " would be read again";
  }
  // Guards against a run that passes only because hardly anything was taken.
  EXPECT_GT(taken.size(), 2500u);
}

TEST(AuditAppendCursorTest, IdArraysRoundTripAndRefuseGarbage) {
  // Input order and duplicates are not kept: 7,3,3,12 comes back as 3,7,12. The binary searches
  // over pending above need ascending order.
  auto ids = ParseIdArray("{7,3,3,12}");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<uint64_t>{3, 7, 12}));
  EXPECT_EQ(FormatIntArray(*ids), "{3,7,12}");
  EXPECT_EQ(ParseIdArray("{}").value(), std::vector<uint64_t>{});
  for (const char* bad : {"", "{", "1,2", "{1,}", "{,1}", "{a}", "{-1}", "{1 2}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIdArray(bad).ok());
  }
}

}  // namespace
}  // namespace orva::repository
