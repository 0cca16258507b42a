#include "internal/platform/pg/async_conn.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/session.h"
#include "internal/platform/pg/wire.h"

namespace orva::platform::pg {

namespace asio = boost::asio;
using errors::Error;
using errors::Result;
using internal::ResultDeleter;
using internal::ResultPtr;

namespace {

using Clock = std::chrono::steady_clock;

// As Session: statements beyond this many distinct texts run unnamed.
constexpr size_t kMaxPrepared = internal::Session::kMaxPreparedStatements;
// How often a socket that cannot take more bytes is checked again.
constexpr std::chrono::microseconds kWritablePace{200};

// One statement from Run() to its answer.
struct Entry {
  std::string sql;  // kept until sent
  std::vector<Param> params;
  ResultFormat format = ResultFormat::kText;
  std::optional<Deadline> deadline;
  AsyncConn::Callback done;
  // Once sent: which results are still due (0: the prepare's, 1: the statement's, 2: the sync
  // point), what came back, and whether it was answered early (deadline) or cancelled.
  int phase = 1;
  std::string prepared_key;  // set when this entry sent the prepare
  std::string name;          // the prepared statement it runs; "" when unnamed
  std::optional<Error> error;
  ResultPtr last;
  bool answered = false;
  bool cancel_sent = false;
};

}  // namespace

class AsyncConn::State : public std::enable_shared_from_this<State> {
 public:
  State(asio::io_context& io, std::string dsn, AsyncConnOptions options)
      : io_(io),
        dsn_(std::move(dsn)),
        options_(options),
        socket_(io),
        timer_(io),
        write_timer_(io) {}

  ~State() { Close(); }

  void Run(std::string_view sql, std::vector<Param> params, const QueryOptions& opts,
           Callback done) {
    if (waiting_.size() + inflight_.size() >= options_.max_pending) {
      return Later(std::move(done), ErrQueueFull);
    }
    if (opts.deadline && *opts.deadline <= Clock::now()) {
      return Later(std::move(done), ErrDeadlineExceeded);
    }
    Entry e;
    e.sql.assign(sql);
    e.params = std::move(params);
    e.format = opts.result_format;
    e.deadline = opts.deadline;
    e.done = std::move(done);
    if (e.deadline) WatchDeadline(*e.deadline);
    if (phase_ != Phase::kReady) {
      waiting_.push_back(std::move(e));
      // Connecting may fail at once; its answers must not come from inside this call.
      if (phase_ == Phase::kClosed && !connect_posted_) {
        connect_posted_ = true;
        asio::post(io_, [self = shared_from_this()] {
          self->connect_posted_ = false;
          if (self->phase_ == Phase::kClosed && !self->waiting_.empty() && !self->closed_) {
            self->Connect();
          }
        });
      }
      return;
    }
    Send(std::move(e));
    Flush();
  }

  void Close() {
    closed_ = true;
    Disconnect();
    waiting_.clear();
    inflight_.clear();
    timer_.cancel();
    write_timer_.cancel();
  }

  [[nodiscard]] int BackendPid() const {
    return phase_ == Phase::kReady ? PQbackendPID(conn_.get()) : 0;
  }
  [[nodiscard]] size_t pending() const { return waiting_.size() + inflight_.size(); }

 private:
  enum class Phase { kClosed, kConnecting, kSettingUp, kReady };

  // Answers `done` from the loop, never from inside the caller's own call.
  void Later(Callback done, Error error) {
    asio::post(io_, [done = std::move(done), error = std::move(error)] { done(error); });
  }

  // --- the connection

  void Connect() {
    conn_.reset(PQconnectStart(dsn_.c_str()));
    if (conn_ == nullptr) return FailWaiting("out of memory allocating a database connection");
    PQsetNoticeProcessor(conn_.get(), &internal::LogNotice, nullptr);
    if (PQstatus(conn_.get()) == CONNECTION_BAD || PQsetnonblocking(conn_.get(), 1) != 0) {
      return FailWaiting(internal::TrimmedMessage(PQerrorMessage(conn_.get())));
    }
    phase_ = Phase::kConnecting;
    // libpq's asynchronous start: wait for whatever the last poll asked for, starting with write.
    AwaitConnect(/*write=*/true);
  }

  void AwaitConnect(bool write) {
    if (!WatchSocket()) return FailWaiting("no socket");
    if (write) {
      return AwaitWritable([this] { OnConnectProgress(); });
    }
    socket_.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), gen = generation_](boost::system::error_code ec) {
          if (gen != self->generation_ || self->closed_) return;
          if (ec) return self->FailWaiting(ec.message());
          self->OnConnectProgress();
        });
  }

  // Runs `then` once the socket takes more bytes. Asio's descriptor waits cannot watch for that
  // (a descriptor is registered for input, and output is added only for Asio's own writes), so
  // a zero-timeout poll() checks, and a short timer paces the checks: this happens while a
  // connection opens and when the socket's send buffer is full, never on the usual path.
  void AwaitWritable(std::function<void()> then) {
    pollfd pfd{PQsocket(conn_.get()), POLLOUT, 0};
    if (::poll(&pfd, 1, 0) > 0) {
      return asio::post(io_, [self = shared_from_this(), gen = generation_, then] {
        if (gen == self->generation_ && !self->closed_) then();
      });
    }
    write_timer_.expires_after(kWritablePace);
    write_timer_.async_wait(
        [self = shared_from_this(), gen = generation_, then](boost::system::error_code ec) {
          if (ec || gen != self->generation_ || self->closed_) return;
          self->AwaitWritable(then);
        });
  }

  void OnConnectProgress() {
    switch (PQconnectPoll(conn_.get())) {
      case PGRES_POLLING_FAILED:
        return FailWaiting(internal::TrimmedMessage(PQerrorMessage(conn_.get())));
      case PGRES_POLLING_WRITING:
        return AwaitConnect(true);
      case PGRES_POLLING_OK:
        break;
      default:
        return AwaitConnect(false);
    }
    if (!WatchSocket()) return FailWaiting("no socket");
    // The session settings go first, outside the pipeline (a script is not allowed in one).
    if (PQsendQuery(conn_.get(), internal::kSessionSetup) == 0) {
      return FailWaiting(internal::TrimmedMessage(PQerrorMessage(conn_.get())));
    }
    phase_ = Phase::kSettingUp;
    setup_error_.reset();
    Flush();
    AwaitRead();
  }

  // Reads the session settings' results; then the connection is ready for the queue.
  void OnSetupInput() {
    while (!PQisBusy(conn_.get())) {
      ResultPtr res(PQgetResult(conn_.get()), ResultDeleter{});
      if (res == nullptr) {
        if (setup_error_) {
          return FailWaiting(setup_error_->Wrap("preparing the database session").message());
        }
        if (PQenterPipelineMode(conn_.get()) == 0) {
          return FailWaiting(internal::TrimmedMessage(PQerrorMessage(conn_.get())));
        }
        phase_ = Phase::kReady;
        std::deque<Entry> queued = std::move(waiting_);
        waiting_.clear();
        for (Entry& e : queued) Send(std::move(e));
        return Flush();
      }
      if (PQresultStatus(res.get()) == PGRES_FATAL_ERROR && !setup_error_) {
        setup_error_ = internal::ServerError(res.get());
      }
    }
  }

  // Points socket_ at libpq's current socket (it may change while connecting). False when there
  // is none.
  bool WatchSocket() {
    const int fd = PQsocket(conn_.get());
    if (fd < 0) return false;
    if (socket_.is_open() && socket_.native_handle() == fd) return true;
    ReleaseSocket();
    boost::system::error_code ec;
    socket_.assign(fd, ec);
    return !ec;
  }

  // Stops watching the socket (libpq keeps it); waits still pending end unheard.
  void ReleaseSocket() {
    ++generation_;
    reading_ = false;
    writing_ = false;
    if (socket_.is_open()) (void)socket_.release();
  }

  void Disconnect() {
    ReleaseSocket();
    conn_.reset();
    prepared_.clear();
    phase_ = Phase::kClosed;
    failed_prepares_.clear();
  }

  // The connection failed while opening: every queued statement fails with `why`.
  void FailWaiting(const std::string& why) {
    Disconnect();
    AnswerLater(std::move(waiting_), Error::WithCause(why, ErrConnectionFailure));
    waiting_.clear();
  }

  // The open connection broke: every statement in flight fails with `why`; the next statement
  // reconnects.
  void Break(const std::string& why) {
    Disconnect();
    AnswerLater(std::move(inflight_), Error::WithCause(why, ErrConnectionFailure));
    inflight_.clear();
    if (!waiting_.empty()) Connect();
  }

  // Fails `entries` with `error`, in order, from the loop (Break and FailWaiting may run inside
  // Run()).
  void AnswerLater(std::deque<Entry> entries, const Error& error) {
    std::vector<Callback> due;
    for (Entry& e : entries) {
      if (!e.answered) due.push_back(std::move(e.done));
    }
    if (due.empty() || closed_) return;
    asio::post(io_, [due = std::move(due), error] {
      for (const Callback& done : due) done(error);
    });
  }

  // --- sending

  void Send(Entry e) {
    if (e.answered) return;
    auto wire = internal::ToWire(e.sql, e.params);
    if (!wire.ok()) return Later(std::move(e.done), wire.error());
    PGconn* conn = conn_.get();
    std::string key = internal::PreparedKey(e.sql, wire->types);
    std::string name;
    if (auto it = prepared_.find(key); it != prepared_.end()) {
      name = it->second;
    } else if (prepared_.size() < kMaxPrepared) {
      name = fmt::format("orva_{}", next_statement_++);
      if (PQsendPrepare(conn, name.c_str(), e.sql.c_str(), static_cast<int>(wire->types.size()),
                        wire->types.data()) == 0) {
        return SendFailed(std::move(e));
      }
      // Later statements of the same text use the name at once: the server runs the prepare
      // first. When it fails, those fail with it and the name is forgotten.
      prepared_.emplace(key, name);
      e.prepared_key = std::move(key);
      e.phase = 0;
    }
    e.name = name;
    if (internal::SendStatement(conn, name, e.sql, *wire, e.format) == 0 ||
        PQpipelineSync(conn) == 0) {
      return SendFailed(std::move(e));
    }
    e.sql = std::string();
    e.params.clear();
    inflight_.push_back(std::move(e));
    AwaitRead();
  }

  // libpq refused to queue a statement: the connection is unusable, unless it only refused
  // this statement.
  void SendFailed(Entry e) {
    const std::string why = internal::TrimmedMessage(PQerrorMessage(conn_.get()));
    inflight_.push_back(std::move(e));
    Break(why);
  }

  void Flush() {
    if (phase_ == Phase::kClosed || writing_) return;
    const int left = PQflush(conn_.get());
    if (left < 0) return Break(internal::TrimmedMessage(PQerrorMessage(conn_.get())));
    if (left == 0) return;
    writing_ = true;
    AwaitWritable([this] {
      writing_ = false;
      Flush();
    });
  }

  // --- receiving

  void AwaitRead() {
    if (reading_ || phase_ == Phase::kClosed) return;
    reading_ = true;
    socket_.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), gen = generation_](boost::system::error_code ec) {
          if (gen != self->generation_ || self->closed_) return;
          self->reading_ = false;
          if (ec) return self->Break(ec.message());
          self->OnInput();
        });
  }

  void OnInput() {
    // The loop's readiness is edge-triggered and libpq may leave bytes in the socket after a
    // read: read again until the socket has nothing more, so no result is left waiting for an
    // event that will not come.
    for (;;) {
      if (PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) {
        return Break(internal::TrimmedMessage(PQerrorMessage(conn_.get())));
      }
      const uint64_t gen = generation_;
      if (phase_ == Phase::kSettingUp) {
        OnSetupInput();
      } else if (!inflight_.empty()) {
        Deliver();
      }
      if (gen != generation_ || closed_) return;  // broken (and maybe reopened) meanwhile
      pollfd pfd{PQsocket(conn_.get()), POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) break;
    }
    // Idle, the wait notices a server that ends the session.
    if (phase_ == Phase::kReady || phase_ == Phase::kSettingUp) AwaitRead();
  }

  // Hands out the results that are complete, in order.
  void Deliver() {
    auto self = shared_from_this();  // an answer may destroy the AsyncConn
    const uint64_t gen = generation_;
    PGconn* conn = conn_.get();
    while (!inflight_.empty() && gen == generation_ && !closed_) {
      if (PQisBusy(conn)) return;
      Entry& e = inflight_.front();
      ResultPtr res(PQgetResult(conn), ResultDeleter{});
      if (res == nullptr) {
        if (e.phase == 2) return Break("the pipeline did not end where expected");
        ++e.phase;
        continue;
      }
      switch (PQresultStatus(res.get())) {
        case PGRES_PIPELINE_SYNC:
          if (e.phase != 2) return Break("the pipeline did not end where expected");
          Answer();
          continue;
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          if (e.phase == 1) e.last = std::move(res);
          break;
        case PGRES_PIPELINE_ABORTED:
          if (!e.error) e.error = ErrPipelineAborted;
          break;
        case PGRES_FATAL_ERROR:
          if (!e.error) e.error = internal::ServerError(res.get());
          if (e.phase == 0) {
            // Statements sent meanwhile under this name fail with this error, not with the
            // server's "does not exist".
            prepared_.erase(e.prepared_key);
            failed_prepares_.insert_or_assign(e.name, *e.error);
          }
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          return Break("COPY statements are not supported");
        default:
          if (!e.error)
            e.error = Error::New(internal::TrimmedMessage(PQresultErrorMessage(res.get())));
          break;
      }
    }
  }

  // The front statement's results are all in.
  void Answer() {
    Entry e = std::move(inflight_.front());
    inflight_.pop_front();
    if (!inflight_.empty()) CancelIfLate(inflight_.front());
    if (e.error && !failed_prepares_.empty()) {
      if (auto it = failed_prepares_.find(e.name); it != failed_prepares_.end())
        e.error = it->second;
    }
    if (inflight_.empty()) failed_prepares_.clear();  // no statement can use those names now
    if (e.answered) return;
    if (e.error) return e.done(*e.error);
    if (e.last == nullptr) return e.done(Error::New("the server returned no result"));
    e.done(Rows(std::move(e.last)));
  }

  // --- deadlines

  void WatchDeadline(Deadline at) {
    if (timer_at_ && *timer_at_ <= at) return;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->closed_) self->OnDeadline();
    });
  }

  void OnDeadline() {
    auto self = shared_from_this();
    timer_at_.reset();
    const auto now = Clock::now();
    std::optional<Deadline> next;
    std::vector<Callback> late;
    auto sweep = [&](std::deque<Entry>& queue) {
      for (Entry& e : queue) {
        if (e.answered || !e.deadline) continue;
        if (*e.deadline <= now) {
          e.answered = true;
          late.push_back(std::move(e.done));
        } else if (!next || *e.deadline < *next) {
          next = e.deadline;
        }
      }
    };
    sweep(waiting_);
    sweep(inflight_);
    // Late statements not yet sent are dropped; a late statement the server is running is
    // cancelled there.
    std::erase_if(waiting_, [](const Entry& e) { return e.answered; });
    if (!inflight_.empty()) CancelIfLate(inflight_.front());
    if (next) WatchDeadline(*next);
    const Error error = ErrDeadlineExceeded.Wrap("waiting for the statement result");
    for (Callback& done : late) done(error);
  }

  // Asks the server to stop the statement it is running when that one was answered already.
  // The cancel may reach the server just after the statement has ended; the one after it can
  // then be cancelled instead (and fails with SQLSTATE 57014).
  void CancelIfLate(Entry& front) {
    if (!front.answered || front.cancel_sent || phase_ != Phase::kReady) return;
    front.cancel_sent = true;
    if (PGcancel* cancel = PQgetCancel(conn_.get()); cancel != nullptr) {
      char buf[256];
      (void)PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
  }

  asio::io_context& io_;
  const std::string dsn_;
  const AsyncConnOptions options_;
  std::unique_ptr<pg_conn, internal::ConnDeleter> conn_;
  asio::posix::stream_descriptor socket_;
  asio::steady_timer timer_;
  asio::steady_timer write_timer_;    // paces AwaitWritable
  std::optional<Deadline> timer_at_;  // when timer_ fires, while it waits
  Phase phase_ = Phase::kClosed;
  uint64_t generation_ = 0;  // counts socket changes; waits of an earlier socket are ignored
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool connect_posted_ = false;
  std::optional<Error> setup_error_;
  std::deque<Entry> waiting_;                               // queued while connecting
  std::deque<Entry> inflight_;                              // sent, answered in this order
  std::unordered_map<std::string, std::string> prepared_;   // key: types and text; value: name
  std::unordered_map<std::string, Error> failed_prepares_;  // by name, while still referenced
  uint64_t next_statement_ = 0;
};

AsyncConn::AsyncConn(asio::io_context& io, std::string dsn, AsyncConnOptions options)
    : state_(std::make_shared<State>(io, std::move(dsn), options)) {}

AsyncConn::~AsyncConn() { state_->Close(); }

void AsyncConn::Run(std::string_view sql, std::vector<Param> params, const QueryOptions& opts,
                    Callback done) {
  state_->Run(sql, std::move(params), opts, std::move(done));
}

int AsyncConn::BackendPid() const { return state_->BackendPid(); }

size_t AsyncConn::pending() const { return state_->pending(); }

namespace {

// The connections of one io_context, destroyed with it: a context's services are shut down
// before it goes, while its descriptors can still be released.
class AsyncConnService : public asio::execution_context::service {
 public:
  using key_type = AsyncConnService;
  static inline asio::execution_context::id id;

  explicit AsyncConnService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  AsyncConn& Get(asio::io_context& io, uint64_t group, const std::string& dsn, int per_loop,
                 const AsyncConnOptions& options) {
    std::lock_guard lock(mu_);
    Turns& turns = groups_[group];
    if (turns.conns.size() < static_cast<size_t>(per_loop)) {
      turns.conns.push_back(std::make_unique<AsyncConn>(io, dsn, options));
      return *turns.conns.back();
    }
    return *turns.conns[turns.next++ % turns.conns.size()];
  }

 private:
  struct Turns {
    std::vector<std::unique_ptr<AsyncConn>> conns;
    size_t next = 0;
  };

  void shutdown() override {
    std::unordered_map<uint64_t, Turns> groups;
    {
      std::lock_guard lock(mu_);
      groups.swap(groups_);
    }
  }

  std::mutex mu_;  // For() runs on the context's thread, shutdown() wherever it is destroyed
  std::unordered_map<uint64_t, Turns> groups_;
};

std::atomic<uint64_t> next_group{1};

}  // namespace

AsyncConnGroup::AsyncConnGroup(std::string dsn, int per_loop, AsyncConnOptions options)
    : id_(next_group.fetch_add(1)),
      dsn_(std::move(dsn)),
      per_loop_(std::max(per_loop, 1)),
      options_(options) {}

AsyncConn& AsyncConnGroup::For(asio::io_context& io) const {
  return asio::use_service<AsyncConnService>(io).Get(io, id_, dsn_, per_loop_, options_);
}

}  // namespace orva::platform::pg
