// AuditLogService and AuditLogAppender: the audit log's Merkle tree as the public routes see it,
// and the registry's background task that moves committed audit records into it.
//
// AuditLogService answers from the newest signed checkpoint: its size is "the current tree", and
// no entry or proof is given for a larger tree. It keeps no state and is safe for concurrent use.
//
// AuditLogAppender owns one thread, started by Start() and ended (joined) by Stop() or the
// destructor. Every `interval` (at once again while full batches keep coming) it runs one
// AuditLogStore::AppendPending step; when another registry holds the append lock it simply
// tries again next time. A record is thus in the tree within about `interval` plus one step of
// its commit. Failures are logged (once per run of failures) and retried; they never stop the
// thread. The checkpoints it stores are signed with the registry key of /v1/identity.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/audit_trail.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/repository/audit_log_store.h"

namespace orva::service {

// A parameter names a leaf or tree that does not exist (or a range that is too long); the
// message of the returned error says which and is meant for the caller.
inline const platform::errors::Error ErrAuditOutOfRange =
    platform::errors::Error::New("audit log parameter out of range");
// No checkpoint has been signed yet (the appender has not run once).
inline const platform::errors::Error ErrAuditNoCheckpoint =
    platform::errors::Error::New("no audit checkpoint has been signed yet");

// Most entries one call returns.
inline constexpr uint64_t kMaxAuditEntries = 1000;

struct AuditEntry {
  uint64_t index = 0;
  std::string record;  // the leaf's canonical JSON object
};

struct AuditInclusionProof {
  std::string leaf_hash;            // 32 raw bytes
  std::vector<std::string> hashes;  // from the leaf upwards
};

class AuditLogService {
 public:
  explicit AuditLogService(std::shared_ptr<repository::AuditLogStore> store)
      : store_(std::move(store)) {}

  // The newest signed checkpoint.
  [[nodiscard]] platform::errors::Result<domain::AuditCheckpoint> Checkpoint(
      const platform::context::Context& ctx);

  // The leaves start <= i < end, built again from their rows. Requires start < end <= the
  // current tree size and end - start <= kMaxAuditEntries.
  [[nodiscard]] platform::errors::Result<std::vector<AuditEntry>> Entries(
      const platform::context::Context& ctx, uint64_t start, uint64_t end);

  // RFC 9162 §2.1.3 audit path of leaf `index` in the tree of `tree_size` leaves. Requires
  // index < tree_size <= the current tree size.
  [[nodiscard]] platform::errors::Result<AuditInclusionProof> InclusionProof(
      const platform::context::Context& ctx, uint64_t index, uint64_t tree_size);

  // RFC 9162 §2.1.4 consistency proof between the trees of `first` and `second` leaves.
  // Requires 1 <= first <= second <= the current tree size; equal sizes give no hashes.
  [[nodiscard]] platform::errors::Result<std::vector<std::string>> ConsistencyProof(
      const platform::context::Context& ctx, uint64_t first, uint64_t second);

 private:
  // The current tree size, or ErrAuditNoCheckpoint.
  platform::errors::Result<uint64_t> CurrentSize(const platform::context::Context& ctx);

  std::shared_ptr<repository::AuditLogStore> store_;
};

class AuditLogAppender {
 public:
  struct Options {
    std::chrono::milliseconds interval{200};
    // Records a step takes at most. Under heavy writing the appender steps back to back; a
    // large step keeps its fixed work (statements, checkpoint, cursor row) and its reads of the
    // trail's newest pages, where writers insert, to a few a second.
    size_t batch = 10000;
    std::chrono::seconds statement_timeout{10};
  };

  // `private_key` is the registry's 64-byte Ed25519 key; `clock` must outlive the appender.
  AuditLogAppender(std::shared_ptr<repository::AuditLogStore> store, std::string private_key,
                   const platform::timefmt::Clock& clock, Options options);
  AuditLogAppender(std::shared_ptr<repository::AuditLogStore> store, std::string private_key,
                   const platform::timefmt::Clock& clock = platform::timefmt::DefaultClock())
      : AuditLogAppender(std::move(store), std::move(private_key), clock, Options{}) {}
  ~AuditLogAppender();
  AuditLogAppender(const AuditLogAppender&) = delete;
  AuditLogAppender& operator=(const AuditLogAppender&) = delete;

  // Runs one step on the calling thread, then starts the thread. The first step that holds the
  // lock signs a checkpoint for the current tree when the newest one is missing or was signed
  // with another key.
  void Start();
  // Ends the thread after its current step (which commits or rolls back as a whole).
  void Stop();

  // One step, as the thread runs it (for tests that drive the appender themselves).
  [[nodiscard]] platform::errors::Result<repository::AppendOutcome> Step(bool resign);

 private:
  // `resign`: until the first step that held the lock.
  void Run(bool resign);

  const std::shared_ptr<repository::AuditLogStore> store_;
  const std::string private_key_;
  std::string public_key_;
  const platform::timefmt::Clock& clock_;
  const Options options_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orva::service
