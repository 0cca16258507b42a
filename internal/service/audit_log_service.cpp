/*
 * Answers Merkle tree queries from stored data and grows that tree from a background thread; the
 * two classes share nothing but the store. A query first checks its arguments against each other,
 * then against the size in the newest checkpoint, and only then reads leaves or subtree hashes.
 * The appender repeats one step: the store takes pending records and calls back to have the new
 * root signed. Start() must come before the thread does any work, and Stop() ends it.
 */
#include "internal/service/audit_log_service.h"

#include <fmt/format.h>

#include "internal/engine/merkle/merkle.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::service {
namespace {

namespace errors = platform::errors;
namespace merkle = engine::merkle;
using errors::Error;
using errors::Result;
using platform::context::Context;

// Keeps ErrAuditOutOfRange as the cause, so callers can match the kind of error with errors::Is
// while the message names the parameter at fault.
Error OutOfRange(std::string message) {
  return Error::WithCause(std::move(message), ErrAuditOutOfRange);
}

}  // namespace

Result<domain::AuditCheckpoint> AuditLogService::Checkpoint(const Context& ctx) {
  ORVA_ASSIGN_OR_RETURN(std::optional<domain::AuditCheckpoint> latest,
                        store_->LatestCheckpoint(ctx));
  // Having no checkpoint is an error, whereas a signed checkpoint of an empty tree is a normal
  // result with tree_size 0.
  if (!latest) return ErrAuditNoCheckpoint;
  return std::move(*latest);
}

Result<uint64_t> AuditLogService::CurrentSize(const Context& ctx) {
  ORVA_ASSIGN_OR_RETURN(domain::AuditCheckpoint latest, Checkpoint(ctx));
  return latest.tree_size;
}

Result<std::vector<AuditEntry>> AuditLogService::Entries(const Context& ctx, uint64_t start,
                                                         uint64_t end) {
  // Must come before the subtraction below: with start 5 and end 3 the unsigned difference would
  // wrap to a huge number and be reported as too many entries.
  if (start >= end) return OutOfRange("start must be less than end");
  if (end - start > kMaxAuditEntries) {
    return OutOfRange(fmt::format("at most {} entries per request", kMaxAuditEntries));
  }
  ORVA_ASSIGN_OR_RETURN(uint64_t size, CurrentSize(ctx));
  if (end > size) {
    return OutOfRange(fmt::format("end {} is beyond the current tree size {}", end, size));
  }
  ORVA_ASSIGN_OR_RETURN(std::vector<repository::AuditLeafRow> leaves,
                        store_->Leaves(ctx, start, end));
  std::vector<AuditEntry> out;
  out.reserve(leaves.size());
  for (const repository::AuditLeafRow& leaf : leaves) {
    // One leaf without its record fails the whole call, so a caller never gets a list with a
    // silent hole.
    if (!leaf.record) {
      return Error::New(
          fmt::format("audit record {} of leaf {} is missing", leaf.audit_log_id, leaf.index));
    }
    ORVA_ASSIGN_OR_RETURN(std::string record, domain::AuditLeafData(*leaf.record));
    out.push_back({leaf.index, std::move(record)});
  }
  // Fewer rows than asked for means that leaves are absent: 4 rows for [10, 15) is an error, not a
  // short answer.
  if (out.size() != end - start) {
    return Error::New(
        fmt::format("audit tree has {} of the leaves [{}, {})", out.size(), start, end));
  }
  return out;
}

Result<AuditInclusionProof> AuditLogService::InclusionProof(const Context& ctx, uint64_t index,
                                                            uint64_t tree_size) {
  if (index >= tree_size) return OutOfRange("index must be less than tree_size");
  ORVA_ASSIGN_OR_RETURN(uint64_t size, CurrentSize(ctx));
  if (tree_size > size) {
    return OutOfRange(
        fmt::format("tree_size {} is beyond the current tree size {}", tree_size, size));
  }
  // The leaf hash first, then the path, in one read of stored subtrees.
  std::vector<merkle::Range> ranges = {{index, index + 1}};
  // For index 2 in a tree of 4 leaves the list becomes [2, 3), [3, 4), [0, 2): the leaf, its
  // sibling, then the left half.
  for (const merkle::Range& r : merkle::InclusionRanges(index, tree_size)) ranges.push_back(r);
  ORVA_ASSIGN_OR_RETURN(std::vector<std::string> hashes, store_->RangeHashes(ctx, ranges));
  AuditInclusionProof proof;
  // Relies on RangeHashes returning one hash per range in the order requested. A tree of one leaf
  // has an empty path, so only this element exists.
  proof.leaf_hash = std::move(hashes.front());
  proof.hashes.assign(std::make_move_iterator(hashes.begin() + 1),
                      std::make_move_iterator(hashes.end()));
  return proof;
}

Result<std::vector<std::string>> AuditLogService::ConsistencyProof(const Context& ctx,
                                                                   uint64_t first,
                                                                   uint64_t second) {
  if (first == 0) return OutOfRange("first must be at least 1");
  if (first > second) return OutOfRange("first must not be greater than second");
  ORVA_ASSIGN_OR_RETURN(uint64_t size, CurrentSize(ctx));
  if (second > size) {
    return OutOfRange(fmt::format("second {} is beyond the current tree size {}", second, size));
  }
  const std::vector<merkle::Range> ranges = merkle::ConsistencyRanges(first, second);
  return store_->RangeHashes(ctx, ranges);
}

AuditLogAppender::AuditLogAppender(std::shared_ptr<repository::AuditLogStore> store,
                                   std::string private_key, const platform::timefmt::Clock& clock,
                                   Options options)
    : store_(std::move(store)),
      private_key_(std::move(private_key)),
      public_key_([this] {
        // Reads private_key_, which is already set because it is declared before public_key_ in
        // the class; members are initialized in declaration order.
        auto key = platform::crypto::Ed25519PublicKeyOf(private_key_);
        return key.ok() ? std::move(key).value() : std::string();
      }()),
      clock_(clock),
      options_(options) {}

AuditLogAppender::~AuditLogAppender() { Stop(); }

// Does nothing while a thread is already joinable. After Stop() it can start a new one, which is
// why stopping_ is cleared here.
void AuditLogAppender::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  // One step on the caller's thread, so a registry that starts serving has a checkpoint signed
  // with its key (or another registry is appending and has one).
  bool resign = true;
  // A failed step, or one that did not get the lock, leaves resign true, so the thread carries on
  // asking for the signature. Failure here does not keep the thread from starting.
  if (auto first = Step(true); first.ok()) {
    resign = !first->locked;
  } else {
    platform::log::Printf("[ERROR] Audit log append failed (retrying): {}",
                          first.error().message());
  }
  thread_ = std::thread([this, resign] { Run(resign); });
}

void AuditLogAppender::Stop() {
  {
    // Setting the flag under the mutex keeps Run from missing the wake-up between testing
    // stopping_ and going to sleep. The lock is released before the join, since Run needs it to
    // see the flag.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<repository::AppendOutcome> AuditLogAppender::Step(bool resign) {
  // The store calls this with the size and root to be signed, so the checkpoint time is read at
  // signing, not at the start of the step.
  const auto sign = [this](uint64_t size, std::string root) {
    const std::string now =
        platform::timefmt::FormatRFC3339(platform::timefmt::NowUTCSeconds(clock_));
    return domain::SignAuditCheckpoint(size, std::move(root), now, private_key_);
  };
  auto outcome = store_->AppendPending(Context::WithTimeout(options_.statement_timeout),
                                       options_.batch, public_key_, resign, sign);
  // The rate at which this instance's appender absorbs records (sum over the instances).
  static platform::metrics::Counter& appended = platform::metrics::Default().NewCounter(
      "orva_audit_leaves_appended_total", "Audit records appended to the Merkle tree.");
  if (outcome.ok() && outcome->appended > 0) {
    appended.Inc({}, static_cast<double>(outcome->appended));
  }
  return outcome;
}

void AuditLogAppender::Run(bool resign) {
  bool failing = false;
  for (;;) {
    auto outcome = Step(resign);
    bool again = false;
    if (outcome.ok()) {
      if (failing) platform::log::Print("[INFO] Audit log appender recovered");
      failing = false;
      if (outcome->locked) resign = false;
      // A full batch suggests that more is waiting: with a batch of 2000, appending 2000 skips the
      // wait and 1999 does not. The stop flag is still tested after each step, so a long backlog
      // cannot hold up Stop().
      again = outcome->appended == options_.batch;
    } else if (!failing) {
      failing = true;
      platform::log::Printf("[ERROR] Audit log append failed (retrying): {}",
                            outcome.error().message());
    }
    std::unique_lock lock(mu_);
    if (!again) {
      wake_.wait_for(lock, failing ? std::chrono::milliseconds(1000) : options_.interval,
                     [this] { return stopping_; });
    }
    if (stopping_) return;
  }
}

}  // namespace orva::service
