#include "internal/platform/http/server.h"

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/body_source.h"
#include "internal/platform/http/client_allowance.h"
#include "internal/platform/http/content_type.h"
#include "internal/platform/http/http_date.h"
#include "internal/platform/http/worker_pool.h"
#include "internal/platform/log/log.h"
#include "internal/platform/strings/ascii.h"

namespace orva::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// "Date" value for the current second, cached per thread.
const std::string& DateHeader() {
  thread_local std::time_t cached = 0;
  thread_local std::string value;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    value = FormatHTTPDate(now);
  }
  return value;
}

void AppendSanitized(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void AppendDecimal(std::string& out, uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The answer a request with the Transfer-Encoding `codings` (its fields joined by commas) gets
// before anything else: 0 when it is exactly "chunked", 501 when the list ends in a single
// "chunked" after other codings (which would have to be undone and this server does not do),
// 400 for anything else: no chunked at the end means the body's end is unknown.
int TransferCodingStatus(std::string_view codings) {
  std::vector<std::string_view> list;
  while (!codings.empty()) {
    const size_t comma = codings.find(',');
    std::string_view item = codings.substr(0, comma);
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) list.push_back(item);
  }
  if (list.empty() || !EqualsIgnoreCase(list.back(), "chunked")) return 400;
  list.pop_back();
  if (list.empty()) return 0;
  for (std::string_view item : list) {
    if (EqualsIgnoreCase(item, "chunked")) return 400;  // chunked applied twice
  }
  return 501;
}

}  // namespace

errors::Result<std::pair<std::string, uint16_t>> ParseListenAddress(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return errors::Error::WithCause("address " + std::string(address) + ": " + std::string(why),
                                    ErrBadAddress);
  };
  std::string host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("missing port in address");
    }
    host.assign(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    if (address.find(':') != colon) return fail("too many colons in address");
    host.assign(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return fail("invalid port");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return fail("invalid port");
  return std::make_pair(std::move(host), static_cast<uint16_t>(value));
}

class Session;

// Parses one request straight into the session's Request: the request line and the header
// fields are stored there as they are parsed (no intermediate field container), and the body,
// when a handler asks for it, into `body()`. Body bytes are reserved in the server's budget
// before they are buffered, as they arrive: the buffer grows geometrically, never past the
// declared length (or, for a chunked body, the route's bound), and its whole capacity is
// reserved, so the budget counts what is really allocated. A client that declares a large body
// and sends it slowly thus holds only about twice what it has sent, not what it announced. A
// declared length that alone exceeds the budget is refused at once. A reservation that fails
// stops the read with `over_budget` set. In discard mode the bytes are
// dropped: that drains a small unread body so the connection can be kept. Fields of a chunked
// body's trailer are not added to the request. One parser per request; it must not outlive the
// Request it fills.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  struct Body {
    std::string data;
    BodyBudget::Lease lease;
    uint64_t limit = 0;     // the route's bound, caps the growth of a chunked body's buffer
    uint64_t declared = 0;  // the declared length, caps the buffer's growth; 0: chunked
    bool discard = false;
    bool over_budget = false;
  };

  RequestParser(Request& request, size_t max_fields) : request_(request), max_fields_(max_fields) {}

  Body& body() { return body_; }
  // The request target could be parsed (else the answer is 400).
  [[nodiscard]] bool target_ok() const { return target_ok_; }
  // The first "Expect" field asks for "100-continue".
  [[nodiscard]] bool expects_continue() const { return expects_continue_; }
  // Once the header is in: 0, or the status the request's framing gets (TransferCodingStatus).
  [[nodiscard]] int framing_status() const { return framing_status_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    ec = {};
    request_.set_method(std::string_view(method.data(), method.size()));
    request_.set_version(version);
    version_ = version;
    target_ok_ = request_.SetTarget(std::string_view(target.data(), target.size())).ok();
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    if (is_header_done()) return;  // a chunked body's trailer
    if (++fields_ > max_fields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    const std::string_view v(value.data(), value.size());
    request_.headers().Add(std::string_view(name_string.data(), name_string.size()), v);
    if (name == bhttp::field::transfer_encoding) {
      if (seen_transfer_encoding_) transfer_encoding_ += ',';
      seen_transfer_encoding_ = true;
      transfer_encoding_.append(v);
    }
    if (name == bhttp::field::expect && !seen_expect_) {
      seen_expect_ = true;
      expects_continue_ = EqualsIgnoreCase(v, "100-continue");
    }
  }

  void on_header_impl(beast::error_code& ec) override {
    ec = {};
    if (!seen_transfer_encoding_) return;
    // HTTP/1.0 has no transfer codings: a front end of that version may have framed the
    // message by other means, so the framing is faulty whatever the codings.
    framing_status_ = version_ < 11 ? 400 : TransferCodingStatus(transfer_encoding_);
  }

  void on_body_init_impl(const boost::optional<uint64_t>& length, beast::error_code& ec) override {
    ec = {};
    if (body_.discard || !length) return;
    body_.declared = *length;
    const uint64_t budget = body_.lease.limit();
    if (budget != 0 && *length > budget) Refuse(ec);
  }

  size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override {
    return Put(bytes, ec);
  }

  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }

  size_t on_chunk_body_impl(uint64_t, beast::string_view bytes, beast::error_code& ec) override {
    return Put(bytes, ec);
  }

  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  size_t Put(beast::string_view bytes, beast::error_code& ec) {
    ec = {};
    if (body_.discard) return bytes.size();
    if (!Reserve(body_.data.size() + bytes.size(), ec)) return 0;
    body_.data.append(bytes.data(), bytes.size());
    return bytes.size();
  }

  // The first buffer of a body, unless the body is shorter.
  static constexpr uint64_t kFirstBuffer = 4096;

  bool Reserve(uint64_t size, beast::error_code& ec) {
    if (size <= body_.data.capacity()) return true;
    uint64_t capacity = std::max({size, 2 * uint64_t{body_.data.capacity()}, kFirstBuffer});
    const uint64_t cap = body_.declared != 0 ? body_.declared : body_.limit;
    if (cap != 0) capacity = std::max(size, std::min(capacity, cap));
    const uint64_t held = body_.lease.bytes();
    if (capacity > held && !body_.lease.Grow(capacity - held)) return Refuse(ec);
    body_.data.reserve(static_cast<size_t>(capacity));
    return true;
  }
  bool Refuse(beast::error_code& ec) {
    body_.over_budget = true;
    ec = bhttp::error::body_limit;
    return false;
  }

  Request& request_;
  const size_t max_fields_;
  size_t fields_ = 0;
  Body body_;
  std::string transfer_encoding_;
  bool seen_transfer_encoding_ = false;
  int framing_status_ = 0;
  int version_ = 11;
  bool target_ok_ = false;
  bool seen_expect_ = false;
  bool expects_continue_ = false;
};

using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

// An unread body at most this long (declared length) is read and dropped after the handler so
// the connection can serve the next request; a longer or chunked one closes the connection.
constexpr uint64_t kMaxDrainBytes = 64 * 1024;
// How long a connection closed with an unread body stays half-open after the answer, so the
// client reads the answer before the close turns into a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
// The buffer of a request's first read. A connection's read buffer past this size (a long
// header) is held in the body budget; after each answer it is given back when it holds no more.
constexpr size_t kFirstRead = 4096;
// Accept errors come in bursts (a full descriptor table fails every attempt): one line each
// this often.
constexpr std::chrono::seconds kAcceptErrorLogInterval{10};

// Everything the I/O threads and sessions share; Server::Impl is exactly this.

struct Core {
  ServerOptions options;
  const Router* router = nullptr;
  Handler handler;
  BodyBudget body_budget;
  ClientAllowance body_rate;
  ClientAllowance failures;  // requests that failed before a handler, per client

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<size_t> next_context{0};
  uint16_t bound_port = 0;

  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Session*> sessions;
  bool accept_paused = false;       // at max_connections; the next session to end resumes accepting
  bool client_waiting = false;      // while paused: a client waits in the listen queue
  bool eviction_pending = false;    // while paused: an idle connection was asked to close
  bool out_of_descriptors = false;  // while paused: accept failed for want of descriptors
  // Accept errors are logged at most once per kAcceptErrorLogInterval, with a count of those
  // not logged.
  std::chrono::steady_clock::time_point accept_error_logged_at{};
  uint64_t accept_errors_unlogged = 0;
  // A client waits and no connection was idle to make room: the next connection to become
  // idle calls EvictForWaitingClient(). Read without `mu` on that path.
  std::atomic<bool> evict_wanted{false};
  bool serving = false;
  bool stopped = false;  // Shutdown() has finished

  // Declared last: destroyed first, so every handler has returned before the contexts go.
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<WorkerPool> bulk_pool;  // handlers of requests with large bodies

  explicit Core(ServerOptions opts)
      : options(std::move(opts)),
        body_budget(options.body_budget_bytes),
        body_rate(options.client_body_rate_bytes, options.client_body_burst_bytes,
                  options.client_body_max_clients),
        failures(options.client_failure_rate, options.client_failure_burst,
                 options.client_body_max_clients) {
    if (options.idle_timeout.count() == 0) options.idle_timeout = options.read_timeout;
    int n = options.io_threads;
    if (n <= 0) {
      n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                     kDefaultMaxIOThreads);
    }
    for (int i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    pool = std::make_unique<WorkerPool>(options.max_workers, options.worker_idle_timeout);
    bulk_pool = std::make_unique<WorkerPool>(options.max_workers, options.worker_idle_timeout,
                                             options.bulk_nice);
  }

  ~Core() {
    bulk_pool.reset();
    pool.reset();
    // Whatever the loops still hold (a session's last handler, a connection of a deferred
    // route's store) goes now, while the rest of the server it refers to is still here.
    acceptor.reset();
    guards.clear();
    contexts.clear();
  }

  void Accept();
  // At the connection cap, or (`descriptors_short`) after an accept failed for want of
  // descriptors: waits for a client to queue up, then makes room for it (MakeRoom). Runs on
  // contexts[0], as every use of the acceptor but Accept's.
  void WaitForClient(bool descriptors_short);
  void MakeRoom(bool descriptors_short);
  void RetryAcceptLater();
  void OnAcceptError(const beast::error_code& ec);
  // Called under `mu`: asks the connection that has been idle longest to close, making room
  // for a waiting client. False when no connection is idle (evict_wanted is then set).
  bool EvictOldestIdle();
  // A connection became idle, or (`missed`) the one asked to close was busy by then: makes
  // room for a waiting client if one still waits and no other connection is closing for it.
  void EvictForWaitingClient(bool missed) {
    std::lock_guard lock(mu);
    if (missed) eviction_pending = false;
    if (accept_paused && client_waiting && !eviction_pending && !shutting_down.load() &&
        (out_of_descriptors || !SessionRoom())) {
      EvictOldestIdle();
    }
  }
  // Called under `mu` when a session ends.
  void OnSessionEnded() {
    if (accept_paused && !shutting_down.load() && SessionRoom()) {
      accept_paused = false;
      client_waiting = false;
      eviction_pending = false;
      out_of_descriptors = false;
      evict_wanted.store(false, std::memory_order_relaxed);
      asio::post(*contexts[0], [this] {
        if (acceptor && acceptor->is_open()) Accept();
      });
    }
  }
  // Called under `mu`.
  bool SessionRoom() const {
    return options.max_connections <= 0 ||
           sessions.size() < static_cast<size_t>(options.max_connections);
  }
  void StopContexts() {
    for (auto& g : guards) g.reset();
    for (auto& ctx : contexts) {
      asio::post(*ctx, [c = ctx.get()] { c->stop(); });
    }
  }
};
// One connection: reads requests, hands them to the handler, writes the answers. All of its
// I/O runs on its own single-threaded io_context, so it needs no locking; only the handler
// may run elsewhere (on the worker pool), and the session is untouched meanwhile, except for
// the body read the handler asks for (BodyRead), which runs on the session's context while the
// handler waits for it.
//
// Time-outs: `deadline_` bounds the read or write in progress (reading a request, writing its
// answer, waiting idle between requests, reading the body for a handler); it is set when such a
// phase begins and applies only while the session waits for the peer, not while a handler
// runs. One timer per connection watches it. The timer never waits longer than the shortest
// configured time-out, so a new deadline is never earlier than the timer's expiry and moving it
// costs no timer operation; a timer that fires before the deadline waits again. At the deadline
// the socket is closed, which ends the pending operation with an error.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core* server, asio::io_context& ctx, Socket socket)
      : server_(server),
        ctx_(ctx),
        socket_(std::move(socket)),
        timer_(ctx.get_executor()),
        buffer_lease_(&server->body_budget) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      remote_ip_ = addr.to_string();
      remote_port_ = ep.port();
    }
    socket_.set_option(tcp::no_delay(true), ec);
    // Answers are first written directly (WriteResponse); a full socket buffer then reports
    // would_block instead of blocking the I/O thread.
    socket_.non_blocking(true, ec);
    const auto& o = server_->options;
    timer_step_ = std::max(std::min({o.read_timeout, o.write_timeout, o.idle_timeout}),
                           std::chrono::milliseconds(1));
  }

  ~Session() {
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(this);
    server_->OnSessionEnded();
    server_->cv.notify_all();
  }

  // Called on ctx_ right after the session was registered.
  void Start() {
    if (server_->failures.enabled() &&
        !server_->failures.Admit(ClientAllowance::ClientKey(remote_ip_), 0)) {
      // A client whose requests keep failing waits before it is read.
      hold_timer_.emplace(ctx_);
      hold_timer_->expires_after(server_->options.failing_client_hold);
      hold_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec && self->state_ != State::kClosed) self->BeginReading();
      });
      return;
    }
    BeginReading();
  }

  void BeginReading() {
    SetDeadline(server_->options.read_timeout);
    ArmTimer(std::min(deadline_, Clock::now() + timer_step_));
    WaitForRequest(/*first=*/true);
  }

  // Called on ctx_ when a shutdown begins: an idle connection is closed at once; a busy one
  // closes after its current answer (WriteResponse then announces the close).
  void OnShutdown() {
    if (state_ == State::kIdle) Close();
  }

  void ForceClose() { Close(); }

  // When this connection began to wait for its next request with nothing buffered (steady
  // clock ticks), or 0 when it does not wait so; kEvicting once picked to make room. Any thread.
  [[nodiscard]] int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // Picks this connection, idle since `since`, to make room; false when it left that state.
  bool ClaimForEviction(int64_t since) {
    return idle_since_.compare_exchange_strong(since, kEvicting, std::memory_order_relaxed);
  }
  // Called on ctx_ after ClaimForEviction: closes the connection if it is still idle, else
  // lets the server pick another.
  void CloseIfIdle() {
    if (state_ == State::kClosed) return;  // ending anyway, which makes the room
    if (state_ == State::kIdle && idle_since_.load(std::memory_order_relaxed) == kEvicting) {
      return Close();
    }
    server_->EvictForWaitingClient(/*missed=*/true);
  }

  asio::io_context& context() { return ctx_; }

  // Reads the current request's body for its handler; see BodyReader below. Runs on ctx_.
  struct BodyWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    errors::Status status;
    std::string data;
    // Run on the I/O thread once the read has ended, when the read was started there
    // (RouteOptions::read_body_first, or a deferred handler's Request::ReadBodyAsync) rather
    // than by a waiting handler.
    std::function<void(const std::shared_ptr<BodyWait>&)> then;
  };
  void StartBodyRead(uint64_t limit, std::shared_ptr<BodyWait> wait);
  [[nodiscard]] bool OnOwnThread() const { return ctx_.get_executor().running_in_this_thread(); }
  [[nodiscard]] std::chrono::milliseconds read_timeout() const {
    return server_->options.read_timeout;
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };
  static constexpr int64_t kEvicting = -1;

  void CountFailure() {
    if (server_->failures.enabled()) {
      server_->failures.Charge(ClientAllowance::ClientKey(remote_ip_), 1);
    }
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    idle_since_.store(0, std::memory_order_relaxed);
    boost::system::error_code ec;
    timer_.cancel();
    if (hold_timer_) hold_timer_->cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // A deferred handler still running no longer keeps the session; its `done` finds it gone.
    if (deferred_hold_) asio::post(ctx_, [hold = std::move(deferred_hold_)] {});
  }

  // --- time-outs (see the class comment)

  void SetDeadline(std::chrono::milliseconds timeout) {
    deadline_ = Clock::now() + timeout;
    if (deadline_ < timer_at_) ArmTimer(deadline_);
  }

  // A read or write bounded by deadline_ is in progress.
  [[nodiscard]] bool WaitingForPeer() const {
    switch (state_) {
      case State::kIdle:
      case State::kReading:
        return true;
      case State::kWriting:
        return !lingering_;
      case State::kHandling:
        return body_reading_;
      case State::kClosed:
        return false;
    }
    return false;
  }

  void ArmTimer(Clock::time_point at) {
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    if (state_ == State::kClosed) return;
    const auto now = Clock::now();
    const bool waiting = WaitingForPeer();
    if (waiting && now >= deadline_ && state_ == State::kHandling) {
      // A body too slow to arrive: end the read, and the handler answers 408 before the close.
      timed_out_ = true;
      timer_at_ = Clock::time_point::max();
      boost::system::error_code ec;
      socket_.cancel(ec);
      return;
    }
    if (waiting && now >= deadline_) {
      if (state_ == State::kReading) CountFailure();  // a header that never ended
      // As a stream time-out does: close the socket; the pending operation ends with an error.
      timed_out_ = true;
      timer_at_ = Clock::time_point::max();
      boost::system::error_code ec;
      socket_.close(ec);
      return;
    }
    Clock::time_point next = now + timer_step_;
    if (waiting && deadline_ < next) next = deadline_;
    ArmTimer(next);
  }

  // The error an operation ended with; a time-out shows as such rather than as the cancellation
  // the closed socket caused.
  [[nodiscard]] beast::error_code Why(beast::error_code ec) const {
    return ec && timed_out_ ? beast::error_code(beast::error::timeout) : ec;
  }

  // Ends a connection whose request body was not read: the answer has been sent; stop sending,
  // give the client a moment to read the answer, then close.
  void LingerAndClose() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    state_ = State::kWriting;
    lingering_ = true;
    linger_timer_.emplace(ctx_);
    linger_timer_->expires_after(kLingerTime);
    linger_timer_->async_wait([self = shared_from_this()](beast::error_code) { self->Close(); });
  }

  // --- reading a request

  void WaitForRequest(bool first) {
    if (server_->shutting_down.load(std::memory_order_relaxed)) return Close();
    if (buffer_.size() > 0) {
      // Pipelined bytes already here: the next request's read time-out starts now.
      SetDeadline(server_->options.read_timeout);
      return ReadHeader();
    }
    state_ = State::kIdle;
    if (!first) {
      SetDeadline(server_->options.idle_timeout);
      // Kept alive with nothing buffered: the first to close when a new client needs room.
      idle_since_.store(std::max<int64_t>(Clock::now().time_since_epoch().count(), 1),
                        std::memory_order_relaxed);
      if (server_->evict_wanted.load(std::memory_order_relaxed)) {
        server_->EvictForWaitingClient(/*missed=*/false);
      }
    }
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this(), first](beast::error_code ec, size_t n) {
                              self->OnFirstBytes(ec, n, first);
                            });
  }

  void OnFirstBytes(beast::error_code ec, size_t n, bool first) {
    if (ec || state_ == State::kClosed) return Close();
    idle_since_.store(0, std::memory_order_relaxed);
    buffer_.commit(n);
    // The first request's read time-out runs from the accept; later ones from their first byte.
    if (!first) SetDeadline(server_->options.read_timeout);
    ReadHeader();
  }

  void ReadHeader() {
    state_ = State::kReading;
    parser_.emplace(request_, server_->options.max_header_fields);
    parser_->header_limit(static_cast<uint32_t>(server_->options.max_header_bytes));
    // The body is bounded by its route, checked when the handler reads it.
    parser_->body_limit(boost::none);
    ParseHeader();
  }

  // Parses what the buffer holds; reads more until the header is complete.
  void ParseHeader() {
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (!ec && parser_->is_header_done()) {
      // The fields parsed out of a grown buffer are held with it until the answer is out.
      if (buffer_lease_.bytes() != 0 && !buffer_lease_.Grow(used)) return SendBusy();
      return OnRequest();
    }
    if (ec && ec != bhttp::error::need_more) return OnReadError(ec);
    // Hold the buffer's capacity after the read in the budget before it is allocated (the
    // buffer doubles, or takes what it holds plus the read, whichever is more).
    const size_t want = beast::read_size(buffer_, 65536);
    const size_t size = buffer_.size();
    const size_t capacity = buffer_.capacity();
    if (!HoldBuffer(want <= capacity - size ? capacity : std::max(2 * size, size + want))) {
      return SendBusy();
    }
    const auto space = buffer_.prepare(want);
    if (!HoldBuffer(buffer_.capacity())) return SendBusy();
    socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
      // The peer went away, reset, or the time-out closed the socket.
      if (ec || self->state_ == State::kClosed) return self->Close();
      self->buffer_.commit(n);
      self->ParseHeader();
    });
  }

  void OnReadError(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == bhttp::error::header_limit) {
      // The client may still be sending its header: let it read the answer before the close.
      linger_ = true;
      return SendError(431, "431 Request Header Fields Too Large");
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::body_limit).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SendError(400, "400 Bad Request");
    }
    Close();  // time-out, reset, or the peer went away mid-request
  }

  void SendError(int status, std::string_view message) {
    if (status == 400 || status == 431) CountFailure();
    keep_alive_ = false;
    response_.Reset();
    PlainTextError(response_, status, message);
    head_request_ = false;
    WriteResponse();
  }

  // A header that would pass the body budget: 503, come back in a moment, and close.
  void SendBusy() {
    keep_alive_ = false;
    linger_ = true;  // the client is still sending its header
    response_.Reset();
    PlainTextError(response_, 503, "503 Service Unavailable");
    response_.SetHeader("Retry-After", std::to_string(kBodyBusyRetryAfterSeconds));
    head_request_ = false;
    WriteResponse();
  }

  // Holds a read buffer of `capacity` bytes in the budget when it is larger than the first
  // read's; false when the budget has no room for it.
  bool HoldBuffer(size_t capacity) {
    if (capacity <= kFirstRead || capacity <= buffer_lease_.bytes()) return true;
    return buffer_lease_.Grow(capacity - buffer_lease_.bytes());
  }

  // After an answer: a grown buffer that holds at most a first read's worth goes back to the
  // allocator and its bytes to the budget, so an idle connection holds no more than any other.
  void ReleaseBuffer() {
    if (buffer_.capacity() > kFirstRead && buffer_.size() <= kFirstRead) buffer_.shrink_to_fit();
    if (buffer_.capacity() <= kFirstRead) buffer_lease_.Reset();
  }

  // The request line and headers are in (the parser has put them into request_); the body, if
  // any, is still on the wire.
  void OnRequest() {
    request_.set_remote(remote_ip_, remote_port_);
    keep_alive_ = parser_->keep_alive();
    head_request_ = request_.method() == "HEAD";
    expects_continue_ = parser_->expects_continue();
    body_failed_ = false;
    linger_ = false;
    drain_ = false;
    response_.Reset();
    if (!parser_->target_ok()) return SendError(400, "400 Bad Request");
    if (const int status = parser_->framing_status(); status != 0) {
      // The body's end is unknown: answer, and close without reading what follows.
      linger_ = true;
      return status == 501 ? SendError(501, "501 Not Implemented")
                           : SendError(400, "400 Bad Request");
    }
    state_ = State::kHandling;
    bool inline_ok = false;
    bool read_first = false;
    bool deferred_body = false;
    const DeferredHandler* deferred = nullptr;
    uint64_t body_limit = server_->options.max_body_bytes;
    if (server_->router != nullptr) {
      Router::Match match = server_->router->Resolve(request_);
      handler_ = match.handler;
      inline_ok = match.non_blocking;
      deferred = match.deferred;
      read_first = match.read_body_first;
      deferred_body = match.deferred_body;
      if (match.max_body_bytes != 0) body_limit = match.max_body_bytes;
    } else {
      handler_ = &server_->handler;
    }
    request_.set_memory_budget(&server_->body_budget);
    bulk_ = false;
    if (!parser_->is_done()) {
      const auto length = parser_->content_length();
      const uint64_t bulk_from = server_->options.bulk_body_bytes;
      bulk_ = bulk_from != 0 && (!length || *length > bulk_from);
      // Reading a body blocks the handler's thread, which must not be an I/O thread.
      inline_ok = false;
      if (read_first) {
        // Read it here, without holding a worker while the client sends.
        auto wait = std::make_shared<BodyWait>();
        wait->then = [weak = weak_from_this()](const std::shared_ptr<BodyWait>& done) {
          auto self = weak.lock();
          if (!self) return;
          self->request_.SetBodySource(std::make_shared<ReadBody>(done), 0);
          self->RunOnPool();
        };
        return StartBodyRead(body_limit, std::move(wait));
      }
      request_.SetBodySource(std::make_shared<BodyReader>(weak_from_this()), body_limit);
    }
    // A deferred form that reads its small body itself (Request::ReadBodyAsync) runs here too.
    if (deferred != nullptr && (parser_->is_done() || (deferred_body && !bulk_))) {
      return RunDeferred(*deferred);
    }
    if (inline_ok) {
      RunHandler(*handler_);
      return AfterHandler();
    }
    RunOnPool();
  }

  // Runs a deferred route's handler here; the answer is written when it calls `done`.
  void RunDeferred(const DeferredHandler& handler) {
    const uint64_t call = ++deferred_call_;
    deferred_hold_ = shared_from_this();
    context::Context ctx = request_.context();
    ctx.event_loop = &ctx_;
    request_.set_context(ctx);
    Done done = [weak = weak_from_this(), exchange = exchange_, call] {
      auto self = weak.lock();
      if (!self) return;  // closed meanwhile: the answer goes nowhere
      if (!self->OnOwnThread()) {
        return asio::post(self->ctx_, [self, call] { self->OnDeferredDone(call); });
      }
      self->OnDeferredDone(call);
    };
    try {
      handler(request_, response_, std::move(done));
    } catch (const std::exception& e) {
      log::Printf("[ERROR] http: handler for {} {} failed: {}", request_.method(), request_.path(),
                  e.what());
      FailDeferred(call);
    } catch (...) {
      log::Printf("[ERROR] http: handler for {} {} failed", request_.method(), request_.path());
      FailDeferred(call);
    }
  }

  // A deferred handler that threw: 500 and close, as for a handler on the pool; a later `done`
  // is ignored.
  void FailDeferred(uint64_t call) {
    keep_alive_ = false;
    response_.Reset();
    PlainTextError(response_, 500, "Internal Server Error");
    OnDeferredDone(call);
  }

  void OnDeferredDone(uint64_t call) {
    if (call != deferred_call_ || !deferred_hold_) return;  // a second or stale call
    // Released from the loop: this may be the last reference.
    asio::post(ctx_, [hold = std::move(deferred_hold_)] {});
    request_.SetBodySource(nullptr, 0);
    if (state_ != State::kHandling) return;
    AfterHandler();
  }

  // The BodySource of a request: the handler's thread asks the session's I/O thread to read
  // the body and waits for the outcome (bounded by the read time-out, which also bounds the
  // read itself).
  class BodyReader : public BodySource {
   public:
    explicit BodyReader(std::weak_ptr<Session> session) : session_(std::move(session)) {}
    errors::Status ReadAll(uint64_t limit, std::string& out) override {
      auto session = session_.lock();
      if (!session || session->OnOwnThread()) return ErrBodyRead;
      auto wait = std::make_shared<BodyWait>();
      asio::post(session->context(),
                 [session, limit, wait] { session->StartBodyRead(limit, wait); });
      std::unique_lock lock(wait->mu);
      if (!wait->cv.wait_for(lock, session->read_timeout() + std::chrono::seconds(1),
                             [&] { return wait->done; })) {
        return ErrBodyRead;
      }
      if (wait->status.ok()) out = std::move(wait->data);
      return wait->status;
    }
    // A deferred handler's read, started on the session's own thread; the outcome comes back
    // there when the read ends.
    void ReadAllAsync(uint64_t limit, ReadCallback done) override {
      auto session = session_.lock();
      if (!session || !session->OnOwnThread()) return done(ErrBodyRead, {});
      auto wait = std::make_shared<BodyWait>();
      wait->then = [done = std::move(done)](const std::shared_ptr<BodyWait>& ended) {
        done(ended->status, std::move(ended->data));
      };
      session->StartBodyRead(limit, std::move(wait));
    }

   private:
    std::weak_ptr<Session> session_;
  };

  static void FinishBodyRead(const std::shared_ptr<BodyWait>& wait, errors::Status status,
                             std::string data = {}) {
    std::function<void(const std::shared_ptr<BodyWait>&)> then;
    {
      std::lock_guard lock(wait->mu);
      wait->status = std::move(status);
      wait->data = std::move(data);
      wait->done = true;
      then = std::move(wait->then);
      wait->cv.notify_all();
    }
    if (then) then(wait);
  }

  // A body read before the handler ran: ReadBody() answers what the read gave.
  class ReadBody : public BodySource {
   public:
    explicit ReadBody(std::shared_ptr<BodyWait> wait) : wait_(std::move(wait)) {}
    errors::Status ReadAll(uint64_t, std::string& out) override {
      if (wait_->status.ok()) out = std::move(wait_->data);
      return wait_->status;
    }

   private:
    std::shared_ptr<BodyWait> wait_;
  };

  void RunOnPool() {
    auto self = shared_from_this();
    WorkerPool& pool = bulk_ ? *server_->bulk_pool : *server_->pool;
    pool.Submit([self] { self->RunHandler(*self->handler_); },
                [self] { asio::post(self->ctx_, [self] { self->AfterHandler(); }); });
  }

  void ReadBodyBytes(std::shared_ptr<BodyWait> wait) {
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), wait = std::move(wait)](beast::error_code ec, size_t) {
          self->body_reading_ = false;
          auto& body = self->parser_->body();
          if (self->charge_read_) {
            self->server_->body_rate.Charge(self->client_key_, body.data.size());
          }
          if (!ec) {
            self->body_lease_ = std::move(body.lease);
            return FinishBodyRead(wait, errors::Ok(), std::move(body.data));
          }
          self->body_failed_ = true;
          body.data = std::string();
          body.lease.Reset();
          if (body.over_budget) return FinishBodyRead(wait, ErrBodyBusy);
          if (ec == bhttp::error::body_limit) return FinishBodyRead(wait, ErrBodyTooLarge);
          self->keep_alive_ = false;
          if (self->timed_out_) return FinishBodyRead(wait, ErrBodyTimeout);
          FinishBodyRead(wait, ErrBodyRead.Wrap(self->Why(ec).message()));
        });
  }

  void AfterHandler() {
    if (state_ == State::kClosed) return;
    if (body_reading_) {
      // The handler stopped waiting for its body; the read ends with the connection.
      keep_alive_ = false;
    } else if (parser_ && !parser_->is_done()) {
      // The handler did not read the body (or not all of it): drop a short rest so the
      // connection can be kept, else close after the answer without reading it.
      auto rest = parser_->content_length_remaining();
      const bool drainable = !body_failed_ && !expects_continue_ && rest && *rest <= kMaxDrainBytes;
      if (drainable) {
        drain_ = true;
      } else {
        keep_alive_ = false;
        linger_ = true;
      }
    }
    WriteResponse();
  }

  void RunHandler(const Handler& handler) {
    try {
      handler(request_, response_);
    } catch (const std::exception& e) {
      log::Printf("[ERROR] http: handler for {} {} failed: {}", request_.method(), request_.path(),
                  e.what());
      keep_alive_ = false;
      response_.Reset();
      PlainTextError(response_, 500, "Internal Server Error");
    } catch (...) {
      log::Printf("[ERROR] http: handler for {} {} failed", request_.method(), request_.path());
      keep_alive_ = false;
      response_.Reset();
      PlainTextError(response_, 500, "Internal Server Error");
    }
    // Nothing may read the body once the handler has returned.
    request_.SetBodySource(nullptr, 0);
  }
  void WriteResponse() {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    if (server_->shutting_down.load(std::memory_order_relaxed)) keep_alive_ = false;
    const int status = response_.status();
    const bool bodyless_status = status < 200 || status == 204 || status == 304;
    send_body_ = !head_request_ && !bodyless_status;
    BuildHead(status, bodyless_status);

    SetDeadline(server_->options.write_timeout);
    if (send_body_ && response_.has_file_body()) {
      file_offset_ = response_.file_body().offset;
      file_left_ = response_.file_body().length;
      asio::async_write(socket_, asio::buffer(head_),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->WriteFileChunk();
                        });
      return;
    }
    const std::string& body = response_.body();
    const size_t body_size = send_body_ ? body.size() : 0;
    // Most answers fit the socket's buffer: write directly, and wait only for what is left.
    beast::error_code ec;
    const size_t written =
        socket_.write_some(std::array<asio::const_buffer, 2>{asio::buffer(head_),
                                                             asio::buffer(body.data(), body_size)},
                           ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
    } else if (ec) {
      return OnWritten(ec, /*direct=*/true);
    }
    if (written == head_.size() + body_size) return OnWritten({}, /*direct=*/true);
    std::array<asio::const_buffer, 2> rest = {asio::const_buffer(), asio::const_buffer()};
    if (written < head_.size()) {
      rest[0] = asio::buffer(head_.data() + written, head_.size() - written);
      rest[1] = asio::buffer(body.data(), body_size);
    } else {
      const size_t sent = written - head_.size();
      rest[0] = asio::buffer(body.data() + sent, body_size - sent);
    }
    asio::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWritten(ec, /*direct=*/false);
    });
  }

  // The status line and header fields of response_ into head_: the handler's fields as set
  // (less "Connection"), then Content-Type (sniffed), Content-Length and Date unless set, and
  // the connection's fate.
  void BuildHead(int status, bool bodyless_status) {
    head_.clear();
    head_ += "HTTP/1.1 ";
    AppendDecimal(head_, static_cast<uint64_t>(status));
    head_ += ' ';
    head_ += StatusText(status);
    head_ += "\r\n";
    bool has_date = false, has_length = false, has_type = false;
    for (const auto& [name, value] : response_.headers().fields()) {
      if (EqualsIgnoreCase(name, "Connection")) continue;
      has_date = has_date || EqualsIgnoreCase(name, "Date");
      has_length = has_length || EqualsIgnoreCase(name, "Content-Length");
      has_type = has_type || EqualsIgnoreCase(name, "Content-Type");
      AppendSanitized(head_, name);
      head_ += ": ";
      AppendSanitized(head_, value);
      head_ += "\r\n";
    }
    const uint64_t size = response_.body_size();
    if (!has_type && !bodyless_status && !response_.has_file_body() && size > 0) {
      head_ += "Content-Type: ";
      head_ += DetectContentType(response_.body());
      head_ += "\r\n";
    }
    if (!has_length && !bodyless_status && (size > 0 || !head_request_)) {
      head_ += "Content-Length: ";
      AppendDecimal(head_, size);
      head_ += "\r\n";
    }
    if (!has_date) {
      head_ += "Date: ";
      head_ += DateHeader();
      head_ += "\r\n";
    }
    if (!keep_alive_) {
      head_ += "Connection: close\r\n";
    } else if (request_.version() == 10) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  void WriteFileChunk() {
    if (file_left_ == 0) return OnWritten({}, /*direct=*/false);
    file_buffer_.resize(64 * 1024);
    size_t want = static_cast<size_t>(std::min<uint64_t>(file_left_, file_buffer_.size()));
    ssize_t got = ::pread(response_.file_body().fd.get(), file_buffer_.data(), want,
                          static_cast<off_t>(file_offset_));
    if (got <= 0) {
      // The file shrank or failed under us; the length promised can no longer be kept.
      log::Printf("[ERROR] http: reading file body for {} failed", request_.path());
      return Close();
    }
    file_offset_ += static_cast<uint64_t>(got);
    file_left_ -= static_cast<uint64_t>(got);
    asio::async_write(socket_, asio::buffer(file_buffer_.data(), static_cast<size_t>(got)),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->WriteFileChunk();
                      });
  }

  // The answer is out (or failed). `direct`: called from WriteResponse itself rather than from
  // a completion, so pipelined requests are served from a fresh call, not a deeper one.
  void OnWritten(beast::error_code ec, bool direct) {
    response_.Reset();
    request_.Clear();
    if (!drain_) parser_.reset();
    body_lease_.Reset();
    ReleaseBuffer();
    if (!file_buffer_.empty()) {
      file_buffer_.clear();
      file_buffer_.shrink_to_fit();
    }
    if (!ec && linger_) {
      // Nothing more is read: what the buffer holds goes now, not after the linger.
      buffer_.clear();
      buffer_.shrink_to_fit();
      buffer_lease_.Reset();
      return LingerAndClose();
    }
    if (ec || !keep_alive_) return Close();
    if (drain_) return DrainBody();
    if (direct && buffer_.size() > 0) {
      return asio::post(ctx_, [self = shared_from_this()] { self->WaitForRequest(false); });
    }
    WaitForRequest(/*first=*/false);
  }

  // Reads and drops the short rest of a body the handler did not read, then serves the next
  // request.
  void DrainBody() {
    drain_ = false;
    state_ = State::kReading;
    parser_->body().discard = true;
    SetDeadline(server_->options.read_timeout);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->parser_.reset();
                        self->WaitForRequest(/*first=*/false);
                      });
  }

  Core* server_;
  asio::io_context& ctx_;
  Socket socket_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_ = Clock::time_point::max();  // when timer_ fires
  std::chrono::milliseconds timer_step_{1};                // the longest wait of timer_
  bool timed_out_ = false;
  bool lingering_ = false;
  bool bulk_ = false;         // the current request runs on the low-priority pool
  bool charge_read_ = false;  // the body's length was unknown: charge what was read
  std::string client_key_;    // ClientAllowance's key of the peer, once a body was admitted
  beast::flat_buffer buffer_;
  BodyBudget::Lease buffer_lease_;  // buffer_'s capacity past kFirstRead (HoldBuffer)
  std::atomic<int64_t> idle_since_{0};
  std::optional<RequestParser> parser_;
  State state_ = State::kIdle;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;

  // The request and its answer, shared with a deferred handler's `done` so that they outlive
  // a connection closed before the handler finishes.
  struct Exchange {
    Request request;
    Response response;
  };
  std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
  Request& request_ = exchange_->request;
  Response& response_ = exchange_->response;
  const Handler* handler_ = nullptr;
  // A deferred handler is running: the session holds itself (nothing else does meanwhile)
  // until it calls `done` or the connection closes. `deferred_call_` tells that call from a
  // stale one.
  std::shared_ptr<Session> deferred_hold_;
  uint64_t deferred_call_ = 0;
  bool keep_alive_ = true;
  bool expects_continue_ = false;  // "Expect: 100-continue" and no "100 Continue" sent yet
  bool body_reading_ = false;      // a body read for the handler is in flight
  bool body_failed_ = false;       // the body was refused or broke off: close after the answer
  bool linger_ = false;            // close after the answer without reading the body
  bool drain_ = false;             // after the answer, drop the short unread body
  BodyBudget::Lease body_lease_;   // the budget held by the body read for this request
  std::optional<asio::steady_timer> linger_timer_;
  std::optional<asio::steady_timer> hold_timer_;  // a failing client's wait before its first read
  bool head_request_ = false;
  bool send_body_ = true;
  std::string head_;
  std::vector<char> file_buffer_;
  uint64_t file_offset_ = 0;
  uint64_t file_left_ = 0;
};

void Session::StartBodyRead(uint64_t limit, std::shared_ptr<BodyWait> wait) {
  if (state_ != State::kHandling || !parser_ || parser_->is_done() || body_reading_) {
    return FinishBodyRead(wait, ErrBodyRead);
  }
  // A declared length over the bound is refused without reading a byte.
  if (auto length = parser_->content_length(); length && limit != 0 && *length > limit) {
    body_failed_ = true;
    return FinishBodyRead(wait, ErrBodyTooLarge);
  }
  // A client past its body rate is refused before a byte is read, as the budget refuses.
  charge_read_ = false;
  if (server_->body_rate.enabled()) {
    const auto& key = server_->options.client_key;
    client_key_ = key ? key(request_) : ClientAllowance::ClientKey(request_.remote_ip());
    const auto length = parser_->content_length();
    if (!server_->body_rate.Admit(client_key_, length.value_or(0))) {
      body_failed_ = true;
      return FinishBodyRead(wait, ErrBodyBusy);
    }
    charge_read_ = !length;
  }
  auto& body = parser_->body();
  body.lease = BodyBudget::Lease(&server_->body_budget);
  body.limit = limit;
  parser_->body_limit(limit == 0 ? boost::optional<uint64_t>() : boost::optional<uint64_t>(limit));
  body_reading_ = true;
  // The read is bounded by the request's read time-out, which began with its first byte.
  if (deadline_ < timer_at_) ArmTimer(deadline_);
  if (!expects_continue_) return ReadBodyBytes(std::move(wait));
  // The client waits for this before it sends the body.
  expects_continue_ = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this(), wait](beast::error_code ec, size_t) mutable {
                      if (!ec) return self->ReadBodyBytes(std::move(wait));
                      self->body_reading_ = false;
                      self->body_failed_ = true;
                      FinishBodyRead(wait, ErrBodyRead.Wrap(self->Why(ec).message()));
                    });
}

void Core::Accept() {
  size_t index = next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size();
  asio::io_context& target = *contexts[index];
  acceptor->async_accept(
      target.get_executor(), [this, &target](beast::error_code ec, Socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) return OnAcceptError(ec);
        auto session = std::make_shared<Session>(this, target, std::move(socket));
        bool at_cap = false;
        {
          std::lock_guard lock(mu);
          if (shutting_down.load()) {
            session->ForceClose();
            return;
          }
          sessions.insert(session.get());
          at_cap = !SessionRoom();
        }
        asio::post(target, [session] { session->Start(); });
        if (!at_cap) return Accept();
        asio::post(*contexts[0], [this] {
          if (acceptor->is_open() && !shutting_down.load()) WaitForClient(false);
        });
      });
}

void Core::WaitForClient(bool descriptors_short) {
  // Nothing is accepted (no descriptor taken, no connection closed) until a client waits.
  acceptor->async_wait(tcp::acceptor::wait_read, [this, descriptors_short](beast::error_code ec) {
    if (!acceptor->is_open() || shutting_down.load()) return;
    if (ec && ec != asio::error::operation_aborted) return RetryAcceptLater();
    MakeRoom(descriptors_short);
  });
  // A client queued before the wait began raises no new readiness event: end the wait now
  // (cancelled, the wait's handler makes room all the same).
  pollfd queued{acceptor->native_handle(), POLLIN, 0};
  if (::poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0) {
    beast::error_code ignored;
    acceptor->cancel(ignored);
  }
}

void Core::MakeRoom(bool descriptors_short) {
  {
    std::lock_guard lock(mu);
    if (shutting_down.load()) return;
    if (descriptors_short ? !sessions.empty() : !SessionRoom()) {
      // A session that ends, or the idle one asked to close, resumes accepting
      // (OnSessionEnded); retrying before that would fail the same way.
      accept_paused = true;
      client_waiting = true;
      out_of_descriptors = descriptors_short;
      EvictOldestIdle();
      return;
    }
  }
  if (descriptors_short) return RetryAcceptLater();  // no connection of ours to close
  Accept();                                          // a connection closed meanwhile
}

void Core::RetryAcceptLater() {
  auto timer = std::make_shared<asio::steady_timer>(*contexts[0]);
  timer->expires_after(std::chrono::milliseconds(100));
  timer->async_wait([this, timer](beast::error_code) {
    if (acceptor->is_open() && !shutting_down.load()) Accept();
  });
}

void Core::OnAcceptError(const beast::error_code& ec) {
  // Linux reports a full descriptor table before it looks for a queued connection, so this
  // does not tell that a client waits.
  const bool descriptors_short = ec == asio::error::no_descriptors ||
                                 ec == boost::system::errc::too_many_files_open_in_system ||
                                 ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
  {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (accept_error_logged_at == std::chrono::steady_clock::time_point{} ||
        now - accept_error_logged_at >= kAcceptErrorLogInterval) {
      log::Printf("[ERROR] http: accept: {} ({} more since the last report){}", ec.message(),
                  accept_errors_unlogged,
                  descriptors_short ? "; closing idle connections for waiting clients" : "");
      accept_error_logged_at = now;
      accept_errors_unlogged = 0;
    } else {
      ++accept_errors_unlogged;
    }
    if (shutting_down.load()) return;
  }
  if (!descriptors_short) return RetryAcceptLater();
  asio::post(*contexts[0], [this] {
    if (acceptor->is_open() && !shutting_down.load()) WaitForClient(/*descriptors_short=*/true);
  });
}

bool Core::EvictOldestIdle() {
  for (;;) {
    Session* oldest = nullptr;
    int64_t oldest_since = 0;
    for (Session* s : sessions) {
      const int64_t since = s->idle_since();
      if (since > 0 && (oldest == nullptr || since < oldest_since)) {
        oldest = s;
        oldest_since = since;
      }
    }
    if (oldest == nullptr) {
      evict_wanted.store(true, std::memory_order_relaxed);
      return false;
    }
    // It may have left idleness since it was read; then look again.
    if (!oldest->ClaimForEviction(oldest_since)) continue;
    evict_wanted.store(false, std::memory_order_relaxed);
    eviction_pending = true;
    // Under `mu` the session is still registered, so still alive, unless its last owner is
    // already destroying it (then its end makes the room by itself).
    // The handle moves into the task: a copy left here could turn out to be the last one and
    // destroy the session under `mu`, which its destructor takes.
    if (auto session = oldest->weak_from_this().lock()) {
      asio::io_context& ctx = session->context();
      asio::post(ctx, [session = std::move(session)] { session->CloseIfIdle(); });
    }
    return true;
  }
}

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->router = &router;
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->handler = std::move(handler);
}

Server::~Server() {
  bool need_shutdown;
  {
    std::lock_guard lock(impl_->mu);
    need_shutdown = !impl_->shutting_down.load();
  }
  if (need_shutdown) (void)Shutdown(std::chrono::milliseconds(0));
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

errors::Status Server::Listen() {
  Impl& im = *impl_;
  const std::string shown =
      (im.options.host.find(':') != std::string::npos ? "[" + im.options.host + "]"
                                                      : im.options.host) +
      ":" + std::to_string(im.options.port);
  auto fail = [&](const beast::error_code& ec) {
    return errors::Error::New("listen tcp " + shown + ": " +
                              strings::AsciiLowerFirst(ec.message()));
  };
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (im.options.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), im.options.port);
  } else {
    auto addr = asio::ip::make_address(im.options.host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(addr, im.options.port);
    } else {
      tcp::resolver resolver(*im.contexts[0]);
      auto results = resolver.resolve(im.options.host, std::to_string(im.options.port), ec);
      if (ec || results.empty()) {
        return errors::Error::New("listen tcp " + shown + ": lookup " + im.options.host +
                                  ": no such host");
      }
      endpoint = results.begin()->endpoint();
    }
  }
  auto acceptor = std::make_unique<tcp::acceptor>(*im.contexts[0]);
  acceptor->open(endpoint.protocol(), ec);
  if (ec && im.options.host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces then.
    endpoint = tcp::endpoint(tcp::v4(), im.options.port);
    acceptor->open(endpoint.protocol(), ec);
  } else if (!ec && endpoint.protocol() == tcp::v6() && im.options.host.empty()) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return fail(ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  im.bound_port = acceptor->local_endpoint().port();
  im.acceptor = std::move(acceptor);
  return errors::Ok();
}

uint16_t Server::port() const { return impl_->bound_port; }

errors::Status Server::ListenAndServe() {
  ORVA_RETURN_IF_ERROR(Listen());
  return Serve();
}

errors::Status Server::Serve() {
  Impl& im = *impl_;
  if (!im.acceptor) return errors::Error::New("http: Serve called before Listen");
  {
    std::lock_guard lock(im.mu);
    if (im.serving) return errors::Error::New("http: Serve called twice");
    if (im.shutting_down.load()) return ErrServerClosed;
    im.serving = true;
  }
  asio::post(*im.contexts[0], [&im] {
    if (!im.shutting_down.load()) im.Accept();
  });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < im.contexts.size(); ++i) {
    threads.emplace_back([ctx = im.contexts[i].get()] { ctx->run(); });
  }
  im.contexts[0]->run();
  for (auto& t : threads) t.join();
  // Connections cut off by a forced shutdown may still sit in the queues; drop them here,
  // on the I/O side, so their sockets close now.
  for (auto& ctx : im.contexts) {
    ctx->restart();
    ctx->poll();
  }
  {
    std::lock_guard lock(im.mu);
    im.serving = false;
    im.cv.notify_all();
  }
  return ErrServerClosed;
}

errors::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& im = *impl_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(im.mu);
    if (im.shutting_down.exchange(true)) {
      return errors::Error::New("http: Shutdown called twice");
    }
  }
  // Stop accepting.
  asio::post(*im.contexts[0], [&im] {
    beast::error_code ec;
    if (im.acceptor) im.acceptor->close(ec);
  });
  auto snapshot = [&im] {
    std::vector<std::shared_ptr<Session>> out;
    for (Session* s : im.sessions) {
      if (auto sp = s->weak_from_this().lock()) out.push_back(std::move(sp));
    }
    return out;
  };
  {
    std::lock_guard lock(im.mu);
    live = snapshot();
  }
  for (auto& s : live) {
    auto* ctx = &s->context();
    asio::post(*ctx, [s] { s->OnShutdown(); });
  }
  live.clear();

  errors::Status result = errors::Ok();
  {
    std::unique_lock lock(im.mu);
    if (!im.cv.wait_until(lock, until, [&] { return im.sessions.empty(); })) {
      result = ErrShutdownDeadline;
      live = snapshot();
    }
  }
  for (auto& s : live) {
    auto* ctx = &s->context();
    asio::post(*ctx, [s] { s->ForceClose(); });
  }
  live.clear();
  im.StopContexts();
  {
    std::lock_guard lock(im.mu);
    im.stopped = true;
  }
  return result;
}

}  // namespace orva::platform::http
