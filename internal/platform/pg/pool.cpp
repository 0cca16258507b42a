#include "internal/platform/pg/pool.h"

#include <libpq-fe.h>

#include <algorithm>

#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/session.h"

namespace orva::platform::pg {

using errors::Error;
using errors::Result;
using errors::Status;

// ---- Conn ----

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Session> session)
    : pool_(std::move(pool)), session_(std::move(session)) {}

// Both pointers of `other` are null afterwards, so its destructor returns nothing to the pool.
Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)), session_(std::move(other.session_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The session held so far must go back first; simply overwriting it would close it without
    // lowering the pool's open count.
    Release();
    pool_ = std::move(other.pool_);
    session_ = std::move(other.session_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

// Repeated calls do nothing, since both pointers are null after the first. The pool reference goes
// last because it may be the final one and destroy the pool.
void Conn::Release() {
  if (session_ != nullptr && pool_ != nullptr) pool_->Release(std::move(session_));
  session_.reset();
  pool_.reset();
}

Result<Rows> Conn::Run(std::string_view sql, std::span<const Param> params,
                       const QueryOptions& opts) {
  if (session_ == nullptr) return Error::New("statement on a released connection");
  return session_->Run(sql, params, opts);
}

Result<std::vector<Result<Rows>>> Conn::Pipeline(std::span<const Statement> statements,
                                                 const QueryOptions& opts) {
  if (session_ == nullptr) return Error::New("statement on a released connection");
  return session_->RunPipeline(statements, opts);
}

Status Conn::ExecScript(std::string_view script, std::optional<Deadline> deadline) {
  if (session_ == nullptr) return Error::New("statement on a released connection");
  // Rows produced by the script are dropped; only success or the error is passed on.
  Result<Rows> r = session_->RunScript(script, deadline);
  if (!r.ok()) return r.error();
  return errors::Ok();
}

int Conn::BackendPid() const { return session_ ? session_->BackendPid() : 0; }
bool Conn::Usable() const { return session_ != nullptr && session_->Usable(); }

// ---- Tx ----

Result<Tx> Tx::Begin(Conn conn, std::optional<Deadline> deadline) {
  QueryOptions opts;
  opts.deadline = deadline;
  Result<Rows> r = conn.Query("BEGIN", {}, opts);  // {} picks the empty parameter list
  // On failure `conn` is destroyed on return, which gives the connection back to the pool.
  if (!r.ok()) return r.error();
  return Tx(std::move(conn));
}

Tx::Tx(Conn conn) : conn_(std::move(conn)) {}

// A moved-from optional still holds a value, so it is reset; otherwise the source's destructor
// would try to roll back through an empty connection.
Tx::Tx(Tx&& other) noexcept : conn_(std::move(other.conn_)) { other.conn_.reset(); }

Tx::~Tx() {
  if (conn_) {
    // Scope exit without a decision: roll back. Should that fail, the connection still holds
    // the transaction open and the pool closes it instead of reusing it.
    (void)Finish("ROLLBACK");
  }
}

Result<Rows> Tx::Run(std::string_view sql, std::span<const Param> params,
                     const QueryOptions& opts) {
  if (!conn_) return ErrTxDone;
  return conn_->Query(sql, params, opts);
}

Result<std::vector<Result<Rows>>> Tx::Pipeline(std::span<const Statement> statements,
                                               const QueryOptions& opts) {
  if (!conn_) return ErrTxDone;
  return conn_->Pipeline(statements, opts);
}

Status Tx::Finish(std::string_view statement) {
  if (!conn_) return ErrTxDone;
  // The connection leaves the transaction before the statement runs, so the transaction counts as
  // done whatever the outcome, and the local's destructor returns the connection on each path.
  Conn conn = std::move(*conn_);
  conn_.reset();
  Result<Rows> r = conn.Query(statement);
  if (!r.ok()) return r.error();
  // COMMIT of a failed transaction "succeeds" with the tag ROLLBACK.
  if (statement == "COMMIT" && r->CommandTag() == "ROLLBACK") return ErrTxCommitRollback;
  return errors::Ok();
}

Status Tx::Commit() { return Finish("COMMIT"); }
Status Tx::Rollback() { return Finish("ROLLBACK"); }

// ---- Pool ----

Pool::Pool(std::string dsn, PoolOptions options) : dsn_(std::move(dsn)), options_(options) {}

Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(std::string dsn, PoolOptions options) {
  char* err = nullptr;
  // Parsed only to reject a malformed string early; the result is freed and no connection is made.
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (parsed == nullptr) {
    // Copied before PQfreemem releases the text. libpq may leave err null when it runs out of
    // memory, hence the fallback.
    std::string message = err ? err : "invalid connection string";
    PQfreemem(err);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return Error::New(message);
  }
  PQconninfoFree(parsed);
  std::shared_ptr<Pool> pool(new Pool(std::move(dsn), options));
  // The setters bring the raw options into range, and the order matters: SetMaxIdleConns clamps to
  // 1..max_open, which needs max_open to be at least 1 already.
  pool->SetMaxOpenConns(options.max_open);
  pool->SetMaxIdleConns(options.max_idle);
  return pool;
}

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  options_.max_open = std::max(n, 1);
  // Idle connections cannot exceed open ones: lowering max_open to 3 with max_idle at 5 makes both
  // 3.
  options_.max_idle = std::min(options_.max_idle, options_.max_open);
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<internal::Session>> surplus;
  {
    std::lock_guard lock(mu_);
    options_.max_idle = std::clamp(n, 1, options_.max_open);
    TrimIdle(options_.max_idle, surplus);
    freed_.notify_all();
  }
  // `surplus` closes here, outside the lock (closing talks to the server).
}

void Pool::SetConnMaxLifetime(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mu_);
  options_.max_lifetime = d;
}

void Pool::TrimIdle(int allowance, std::vector<std::unique_ptr<internal::Session>>& surplus) {
  while (static_cast<int>(idle_.size()) > allowance) {
    surplus.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

// A lifetime of zero or less means no limit. Reads options_, so the caller must hold mu_.
bool Pool::Expired(const internal::Session& s) const {
  return options_.max_lifetime > std::chrono::steady_clock::duration::zero() &&
         std::chrono::steady_clock::now() - s.created_at() >= options_.max_lifetime;
}

// Loops until it has a live session, a new one or an error. The inner loop decides under the mutex
// what to do; the outer one carries it out unlocked and starts over when an idle session turns out
// to be dead.
Result<Conn> Pool::Acquire(std::optional<Deadline> deadline) {
  for (;;) {
    std::unique_ptr<internal::Session> candidate;
    std::vector<std::unique_ptr<internal::Session>> stale;
    bool open_new = false;
    bool waited = false;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return ErrPoolClosed;
        // Most recently used first: it is the most likely to be warm and alive.
        while (!idle_.empty() && candidate == nullptr) {
          std::unique_ptr<internal::Session> s = std::move(idle_.back());
          idle_.pop_back();
          if (Expired(*s)) {
            // Only moved aside here; it is closed after the mutex is free.
            stale.push_back(std::move(s));
            --open_;
          } else {
            candidate = std::move(s);
          }
        }
        if (candidate != nullptr) break;
        if (open_ < options_.max_open) {
          ++open_;  // reserve the slot; connect outside the lock
          open_new = true;
          break;
        }
        ++waiting_;
        // Waking up without getting a session and waiting again counts as one wait in this pass.
        if (!waited) ++wait_count_;
        waited = true;
        const auto wait_start = std::chrono::steady_clock::now();
        bool timed_out = false;
        if (deadline) {
          timed_out = freed_.wait_until(lock, *deadline) == std::cv_status::timeout;
        } else {
          freed_.wait(lock);
        }
        --waiting_;
        wait_duration_ += std::chrono::steady_clock::now() - wait_start;
        // A session or slot may have become free just as the deadline passed; the loop then goes
        // round again and takes it instead of failing.
        if (timed_out && idle_.empty() && open_ >= options_.max_open && !closed_) {
          return ErrDeadlineExceeded.Wrap("waiting for a free database connection");
        }
      }
      // Several expired sessions may have freed several slots, so all waiters are woken.
      if (!stale.empty()) freed_.notify_all();
    }
    stale.clear();

    if (candidate != nullptr) {
      if (candidate->CheckIdleAlive()) return Conn(shared_from_this(), std::move(candidate));
      // The server closed it while idle: drop it and try again.
      candidate.reset();
      std::lock_guard lock(mu_);
      // With its slot released, the next round can take another idle session or open a new one.
      --open_;
      freed_.notify_one();
      continue;
    }
    if (open_new) {
      // The same deadline covers waiting and connecting, so time spent waiting shortens what is
      // left to connect.
      Result<std::unique_ptr<internal::Session>> s = internal::Session::Connect(dsn_, deadline);
      if (!s.ok()) {
        std::lock_guard lock(mu_);
        // Gives back the slot reserved above and lets a waiter try in turn.
        --open_;
        freed_.notify_one();
        return s.error();
      }
      {
        std::lock_guard lock(mu_);
        ++opened_;
      }
      return Conn(shared_from_this(), std::move(s).value());
    }
  }
}

void Pool::Release(std::unique_ptr<internal::Session> session) {
  std::unique_lock lock(mu_);
  // The idle list also hands connections to the blocked Acquire calls, each of which takes one
  // when it wakes: a connection released while they wait goes to them and is not "unused", so
  // max_idle limits what is left once they have taken theirs. (Counting only the list would
  // close connections that waiters, not yet woken, were about to take, and have them open new
  // ones at once: under load, a new server process for most requests.)
  const int allowance = options_.max_idle + waiting_;
  const bool keep = !closed_ && session->Usable() && !session->InTransaction() &&
                    !Expired(*session) && static_cast<int>(idle_.size()) < allowance;
  if (keep) {
    idle_.push_back(std::move(session));
  } else {
    --open_;
  }
  // Waiters that gave up (their deadline) can leave more behind than max_idle: the oldest go.
  std::vector<std::unique_ptr<internal::Session>> surplus;
  TrimIdle(allowance, surplus);
  const bool wake = waiting_ > 0;
  lock.unlock();
  // Woken after the unlock, a waiter finds the mutex free instead of blocking on it at once.
  if (wake) freed_.notify_one();
  session.reset();  // closes a discarded connection outside the lock
  surplus.clear();
}

Status Pool::Ping(Deadline deadline) {
  ORVA_ASSIGN_OR_RETURN(Conn conn, Acquire(deadline));
  QueryOptions opts;
  opts.deadline = deadline;
  Result<Rows> r = conn.Query("SELECT 1", {}, opts);
  if (!r.ok()) return r.error();
  return errors::Ok();
}

Status Pool::ExecScript(std::string_view script, std::optional<Deadline> deadline) {
  ORVA_ASSIGN_OR_RETURN(Conn conn, Acquire(deadline));
  return conn.ExecScript(script, deadline);
}

// One deadline spans both acquiring the connection and sending BEGIN.
Result<Tx> Pool::Begin(std::optional<Deadline> deadline) {
  ORVA_ASSIGN_OR_RETURN(Conn conn, Acquire(deadline));
  return Tx::Begin(std::move(conn), deadline);
}

Result<Rows> Pool::Run(std::string_view sql, std::span<const Param> params,
                       const QueryOptions& opts) {
  ORVA_ASSIGN_OR_RETURN(Conn conn, Acquire(opts.deadline));
  return conn.Query(sql, params, opts);
}

// Sessions on loan are left alone; each leaves the open count when it is released. Calling this
// again does nothing, which the destructor relies on after an explicit close.
void Pool::Close() {
  std::vector<std::unique_ptr<internal::Session>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    // Swapped into the local vector so that the sessions close after the lock is gone.
    idle.swap(idle_);
    freed_.notify_all();
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_,  static_cast<int>(idle_.size()), waiting_, wait_count_, wait_duration_,
                   opened_};
}

}  // namespace orva::platform::pg
