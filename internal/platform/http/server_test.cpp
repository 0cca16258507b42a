#include "internal/platform/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/http/client.h"
#include "internal/platform/process/thread_priority.h"

namespace orva::platform::http {
namespace {

using namespace std::chrono_literals;

// A blocking loopback socket for byte-exact exchanges.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConn() { ::close(fd_); }
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string ReadUntilClose(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

 private:
  int fd_ = -1;
};

size_t Count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<Server>(options, router_);
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    release_.count_down();
    if (server_) {
      if (!shut_down_) (void)server_->Shutdown(5s);
      auto st = serving_.get();
      EXPECT_TRUE(errors::Is(st.error(), ErrServerClosed));
      server_.reset();
    }
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // Handlers block on this until it opens; it outlives the server, which waits for its
  // handlers. Opening twice is harmless, so TearDown can always open it: a test that stops at
  // a failed assertion must not leave a handler blocked and the fixture waiting forever.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return open; });
    }
    void count_down() {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  Gate release_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::future<errors::Status> serving_;
  bool shut_down_ = false;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsAndHeadCarriesLength) {
  router_.Handle("GET /v1/info",
                 [](Request&, Response& resp) { WriteJSON(resp, 200, "{\"a\":1}\n"); }, {},
                 {.non_blocking = true});
  router_.Handle("POST /echo", [](Request& req, Response& resp) {
    auto body = req.ReadBody();
    resp.set_body(body.ok() ? std::string(*body) : body.error().message());
  });
  Start();
  RawConn c(server_->port());
  c.Send(
      "GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /v1/info HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 3u) << out;
  EXPECT_EQ(Count(out, "Content-Length: 8\r\n"), 2u) << out;  // GET and HEAD alike
  EXPECT_EQ(Count(out, "{\"a\":1}\n"), 1u) << out;            // HEAD has no body
  EXPECT_EQ(Count(out, "Date: "), 3u);
  EXPECT_EQ(Count(out, "Content-Type: application/json\r\n"), 2u);
  EXPECT_NE(out.find("Connection: close\r\n\r\nhello"), std::string::npos) << out;
}

TEST_F(ServerTest, MalformedRequestGets400AndClose) {
  Start();
  RawConn c(server_->port());
  c.Send("GARBAGE\r\n\r\n");
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
}

TEST_F(ServerTest, ReadTimeoutClosesSlowRequest) {
  ServerOptions o;
  o.read_timeout = 300ms;
  Start(o);
  RawConn c(server_->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // headers never finish
  auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(out, "");
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.idle_timeout = 300ms;
  Start(o);
  RawConn c(server_->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK"), 1u);
}

// A connection's one timer wakes at the shortest time-out (here the write time-out) and must
// then wait on: a request being read is cut off at its own read time-out, no earlier.
TEST_F(ServerTest, ReadTimeoutHoldsWhenTheTimerWakesEarlier) {
  ServerOptions o;
  o.read_timeout = 1500ms;
  o.write_timeout = 100ms;
  o.idle_timeout = 100ms;
  Start(o);
  RawConn c(server_->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  auto begin = std::chrono::steady_clock::now();
  bool closed = true;
  c.ReadUntilClose(700ms, &closed);
  EXPECT_FALSE(closed);  // woken several times by now, still within the read time-out
  c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3500ms);
}

// The header may come in pieces, and a field value may be longer than 64 KiB (within a
// max_header_bytes raised for it); the connection goes on serving.
TEST_F(ServerTest, HeaderInPiecesAndLongFieldValueAreServed) {
  router_.Handle("GET /len",
                 [](Request& req, Response& resp) {
                   resp.set_body(std::to_string(req.Header("X-Long").size()) + " " +
                                 std::string(req.Header("Host")));
                 },
                 {}, {.non_blocking = true});
  ServerOptions o;
  o.max_header_bytes = 1 << 20;
  Start(o);
  RawConn c(server_->port());
  c.Send("GET /len HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);
  c.Send("st: x\r\nX-Long: " + std::string(70000, 'v') + "\r\n\r\n");
  c.Send("GET /len HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 2u) << out.substr(0, 300);
  EXPECT_NE(out.find("\r\n\r\n70000 x"), std::string::npos) << out.substr(0, 300);
  EXPECT_NE(out.find("\r\n\r\n0 y"), std::string::npos) << out.substr(0, 300);
}

void AnswerBodySize(Request& req, Response& resp);

// "n" header fields "X-F<i>: v" of `value_size` bytes each.
std::string Fields(int n, size_t value_size = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "X-F" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  }
  return out;
}

TEST_F(ServerTest, HeaderPastItsSizeOrFieldCountGets431AndClose) {
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  Start();  // the defaults: 64 KiB, 100 fields
  struct HeaderCase {
    const char* name;
    std::string fields;  // besides Host
    int status;
  };
  const HeaderCase kCases[] = {
      {"field count at the cap", Fields(99), 200},
      {"one field too many", Fields(100), 431},
      {"many tiny fields", Fields(5000), 431},
      {"just under 64 KiB", "X-Long: " + std::string(64000, 'v') + "\r\n", 200},
      {"over 64 KiB", "X-Long: " + std::string(66000, 'v') + "\r\n", 431},
      {"over 64 KiB and still coming", "X-Long: " + std::string(100000, 'v'), 431},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    bool closed = false;
    const std::string out = conn.ReadUntilClose(c.status == 200 ? 500ms : 5s, &closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << out;
    EXPECT_EQ(closed, c.status != 200);
  }
}

// Unfinished headers that outgrow the first read hold their buffers in the body budget: past
// it, the one growing is refused with 503 and closed, while a request whose header fits the
// first read is still served; the budget comes back when a connection ends.
TEST_F(ServerTest, HeaderBuffersAreHeldInTheBodyBudget) {
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.body_budget_bytes = 64 << 10;
  Start(o);
  const std::string unfinished = "GET / HTTP/1.1\r\nHost: x\r\n" + Fields(10, 3000);
  std::vector<std::unique_ptr<RawConn>> hogs;
  for (int i = 0; i < 2; ++i) {  // a 32 KiB buffer each: the whole budget
    hogs.push_back(std::make_unique<RawConn>(server_->port()));
    hogs.back()->Send(unfinished);
    EXPECT_EQ(hogs.back()->ReadUntilClose(300ms), "");
  }
  {
    RawConn third(server_->port());
    third.Send(unfinished);
    bool closed = false;
    const std::string out = third.ReadUntilClose(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Retry-After: 1\r\n"), std::string::npos) << out;
  }
  {
    RawConn plain(server_->port());
    plain.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain.ReadUntilClose(5s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  hogs.clear();
  std::this_thread::sleep_for(200ms);  // the server sees the closes
  for (int i = 0; i < 2; ++i) {        // held while answered, given back after
    SCOPED_TRACE(i);
    RawConn conn(server_->port());
    conn.Send(unfinished + "\r\n");
    EXPECT_EQ(Count(conn.ReadUntilClose(500ms), "HTTP/1.1 200 OK\r\n"), 1u);
  }
}

// A body is delimited by Content-Length or by chunked alone. Any other Transfer-Encoding gets
// one answer and the connection is closed: what was sent as a body is never read as another
// request.
TEST_F(ServerTest, TransferEncodingOtherThanChunkedGetsOneAnswerAndClose) {
  std::atomic<int> reached{0};
  router_.Handle("POST /up", [&](Request& req, Response& resp) {
    ++reached;
    AnswerBodySize(req, resp);
  });
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("smuggled"); });
  Start();
  const std::string smuggled = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_smuggled = "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct FramingCase {
    const char* name;
    std::string fields;
    std::string body;
    int status;
    bool http10 = false;
  };
  const FramingCase kCases[] = {
      {"chunked in HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       chunked_smuggled, 400, true},
      {"gzip", "Transfer-Encoding: gzip\r\n", smuggled, 400},
      {"identity", "Transfer-Encoding: identity\r\n", smuggled, 400},
      {"empty", "Transfer-Encoding: \r\n", smuggled, 400},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", smuggled, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_smuggled, 400},
      {"gzip and a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", smuggled, 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", smuggled,
       400},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_smuggled, 501},
      {"gzip, chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked_smuggled, 501},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    conn.Send("POST /up HTTP/1." + std::string(c.http10 ? "0" : "1") + "\r\nHost: x\r\n" +
              c.fields + "\r\n" + c.body);
    bool closed = false;
    const std::string out = conn.ReadUntilClose(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << out;
    EXPECT_EQ(Count(out, "HTTP/1.1 "), 1u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  }
  EXPECT_EQ(reached.load(), 0);

  // Exactly chunked, in any case, is read as before.
  RawConn conn(server_->port());
  conn.Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string out = conn.ReadUntilClose(5s);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 2u) << out;
  EXPECT_NE(out.find("\r\n\r\n5"), std::string::npos) << out;
  EXPECT_EQ(reached.load(), 1);
}

// A client that stops reading a large answer holds its connection only for the write
// time-out: with a cap of one connection, the next client is served soon after.
TEST_F(ServerTest, WriteTimeoutFreesAConnectionThatStopsReading) {
  router_.Handle("GET /big",
                 [](Request&, Response& resp) { resp.set_body(std::string(32 << 20, 'b')); });
  router_.Handle("GET /small", [](Request&, Response& resp) { resp.set_body("ok"); });
  ServerOptions o;
  o.write_timeout = 300ms;
  o.max_connections = 1;
  Start(o);
  RawConn stuck(server_->port());
  stuck.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto begin = std::chrono::steady_clock::now();
  auto r = Get(Url("/small"), {.timeout = 5s});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

// Reads the body; answers its size, or a refused body in plain text.
void AnswerBodySize(Request& req, Response& resp) {
  auto body = req.ReadBody();
  if (!body.ok()) return PlainTextBodyError(resp, body.error());
  resp.set_body(std::to_string(body->size()));
}

TEST_F(ServerTest, BodyOverLimitGets413) {
  router_.Handle("POST /up", AnswerBodySize);
  ServerOptions o;
  o.max_body_bytes = 1024;
  Start(o);
  struct BodyCase {
    const char* name;
    std::string request;
    int status;
  };
  const BodyCase kCases[] = {
      {"declared length", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413},
      {"chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'a') + "\r\n0\r\n\r\n",
       413},
      {"at limit",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n" +
           std::string(1024, 'b'),
       200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    conn.Send(c.request);
    std::string out = conn.ReadUntilClose(5s);
    EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << out;
    if (c.status == 413) {
      EXPECT_NE(out.find("text/plain; charset=utf-8"), std::string::npos);
      EXPECT_NE(out.find("Connection: close"), std::string::npos);
    }
  }
}

// Handlers of requests with large bodies (or bodies of unknown length) run at lower CPU
// priority, the rest at the server's own, whether the route reads the body first or not.
TEST_F(ServerTest, LargeBodiesRunAtLowerPriority) {
  auto answer_nice = [](Request& req, Response& resp) {
    (void)req.ReadBody();
    resp.set_body(std::to_string(process::ThreadNiceValue()));
  };
  router_.Handle("POST /nice", answer_nice);
  router_.Handle("POST /nice-first", answer_nice, {}, {.read_body_first = true});
  ServerOptions o;
  o.bulk_body_bytes = 1024;
  o.bulk_nice = 7;
  Start(o);
  const int base = process::ThreadNiceValue();
  const int low = std::min(base + 7, 19);
  struct NiceCase {
    const char* name;
    std::string request;
    int nice;
  };
  auto with_length = [](const char* path, size_t n) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) +
           "\r\nConnection: close\r\n\r\n" + std::string(n, 'a');
  };
  const NiceCase kCases[] = {
      {"no body", "POST /nice HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", base},
      {"at the bound", with_length("/nice", 1024), base},
      {"past the bound", with_length("/nice", 1025), low},
      {"past the bound, read first", with_length("/nice-first", 1025), low},
      {"at the bound, read first", with_length("/nice-first", 1024), base},
      {"chunked",
       "POST /nice HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       low},
  };
  for (int round = 0; round < 2; ++round) {  // the second round reuses the pools' threads
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      RawConn conn(server_->port());
      conn.Send(c.request);
      std::string out = conn.ReadUntilClose(5s);
      ASSERT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
      EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), std::to_string(c.nice));
    }
  }
}

// A layer that refuses every request, as an authentication layer refuses one without
// credentials.
Middleware RefuseAll() {
  return [](Handler) {
    return [](Request&, Response& resp) { PlainTextError(resp, 401, "Unauthorized"); };
  };
}

TEST_F(ServerTest, RefusedRequestIsAnsweredWithoutReadingItsBody) {
  std::atomic<int> reached{0};
  router_.Handle("POST /guarded",
                 [&](Request& req, Response& resp) {
                   ++reached;
                   AnswerBodySize(req, resp);
                 },
                 {RefuseAll()});
  router_.Handle("POST /ignore", [](Request&, Response& resp) { resp.set_body("ignored"); });
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  Start();
  struct RefusedCase {
    const char* name;
    std::string head;
  };
  // Declares far more than is ever sent: only an answer without reading the body can arrive.
  const RefusedCase kCases[] = {
      {"expect continue",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n"
       "Expect: 100-continue\r\n\r\n"},
      {"body under way", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
                             std::string(100000, 'a')},
      {"chunked",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000\r\n" +
           std::string(1000, 'a')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    conn.Send(c.head);
    bool closed = false;
    std::string out = conn.ReadUntilClose(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << out;
    EXPECT_EQ(Count(out, "100 Continue"), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  }
  EXPECT_EQ(reached.load(), 0);

  // A short unread body is dropped and the connection serves the next request.
  RawConn conn(server_->port());
  conn.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out = conn.ReadUntilClose(5s);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 2u) << out;
  EXPECT_NE(out.find("\r\n\r\nignored"), std::string::npos) << out;
}

TEST_F(ServerTest, BodyIsReadWhenAskedWithinRouteBoundAndBudget) {
  router_.Handle("POST /small", AnswerBodySize, {}, {.max_body_bytes = 10});
  router_.Handle("POST /up", AnswerBodySize);
  ServerOptions o;
  o.body_budget_bytes = 4096;
  Start(o);
  struct BoundCase {
    const char* name;
    std::string request;
    std::string answer_start;
    std::string answer_has;
  };
  const BoundCase kCases[] = {
      {"continue sent when asked",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
       "Connection: close\r\n\r\nabc",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "\r\n\r\n3"},
      {"route bound, declared",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
       "01234567890",
       "HTTP/1.1 413 Request Entity Too Large\r\n", "request body too large"},
      {"route bound, chunked",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "b\r\n01234567890\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n", "request body too large"},
      {"over budget, declared",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" +
           std::string(5000, 'a'),
       "HTTP/1.1 503 Service Unavailable\r\n", "Retry-After: 1\r\n"},
      {"over budget, chunked",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "800\r\n" +
           std::string(2048, 'a') + "\r\n800\r\n" + std::string(2048, 'a') + "\r\n800\r\n" +
           std::string(2048, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n", "Retry-After: 1\r\n"},
      {"within budget",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" +
           std::string(4096, 'a'),
       "HTTP/1.1 200 OK\r\n", "\r\n\r\n4096"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->port());
    conn.Send(c.request);
    std::string out = conn.ReadUntilClose(5s);
    EXPECT_EQ(out.rfind(c.answer_start, 0), 0u) << out;
    EXPECT_NE(out.find(c.answer_has), std::string::npos) << out;
  }
}

// A client past its body rate is answered 503 before its body is read, until its allowance
// has refilled; small bodies and bodies of unknown length count as they are read.
TEST_F(ServerTest, ClientPastItsBodyRateIsRefusedUnreadUntilRefilled) {
  router_.Handle("POST /up", AnswerBodySize);
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.client_body_rate_bytes = 20'000;  // per second
  o.client_body_burst_bytes = 10'000;
  Start(o);
  auto post = [&](size_t n) {
    RawConn conn(server_->port());
    conn.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) +
              "\r\nConnection: close\r\n\r\n" + std::string(n, 'a'));
    return conn.ReadUntilClose(5s);
  };
  std::string chunked_out;
  {
    RawConn conn(server_->port());
    conn.Send(
        "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n1000\r\n" +
        std::string(4096, 'c') + "\r\n0\r\n\r\n");
    chunked_out = conn.ReadUntilClose(5s);
  }
  EXPECT_EQ(chunked_out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << chunked_out;
  // 10,000 - 4,096 left: one more body is admitted whatever its size, then the client owes.
  std::string out = post(30'000);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.substr(0, 200);
  out = post(10);
  EXPECT_EQ(out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Retry-After: 1\r\n"), std::string::npos) << out;
  // Requests without a body are not held back.
  RawConn get(server_->port());
  get.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  out = get.ReadUntilClose(5s);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  // The debt (about 24,000 bytes) is paid back at 20,000 per second.
  std::this_thread::sleep_for(1500ms);
  out = post(10);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
}

// With client_key set, clients behind one peer address have allowances of their own.
TEST_F(ServerTest, BodyRateKeysClientsAsTheProgramNamesThem) {
  router_.Handle("POST /up", AnswerBodySize);
  ServerOptions o;
  o.client_body_rate_bytes = 1;
  o.client_body_burst_bytes = 100;
  o.client_key = [](const Request& r) { return std::string(r.Header("X-Client")); };
  Start(o);
  auto post = [&](std::string_view client) {
    RawConn conn(server_->port());
    conn.Send("POST /up HTTP/1.1\r\nHost: x\r\nX-Client: " + std::string(client) +
              "\r\nContent-Length: 200\r\nConnection: close\r\n\r\n" + std::string(200, 'a'));
    std::string out = conn.ReadUntilClose(5s);
    return out.substr(0, out.find("\r\n"));
  };
  EXPECT_EQ(post("a"), "HTTP/1.1 200 OK");
  EXPECT_EQ(post("a"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(post("b"), "HTTP/1.1 200 OK");
}

// A body that does not arrive within the read time-out is answered (408 here, where the
// handler answers with the platform's status) before the connection closes, whether the
// handler or the route's read-first asked for it.
TEST_F(ServerTest, BodyTooSlowToArriveIsAnsweredBeforeTheClose) {
  router_.Handle("POST /up", AnswerBodySize);
  router_.Handle("POST /first", AnswerBodySize, {}, {.read_body_first = true});
  ServerOptions o;
  o.read_timeout = 300ms;
  Start(o);
  for (const char* path : {"/up", "/first"}) {
    SCOPED_TRACE(path);
    RawConn conn(server_->port());
    conn.Send(std::string("POST ") + path +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    bool closed = false;
    std::string out = conn.ReadUntilClose(5s, &closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_TRUE(closed);
  }
}

// A client whose requests keep failing before a handler has each new connection held before it
// is read; a connection it opened before is served at once, and so is everyone else.
TEST_F(ServerTest, ClientWhoseRequestsKeepFailingWaitsForNewConnections) {
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.client_failure_rate = 0.1;
  o.client_failure_burst = 2;
  o.failing_client_hold = 700ms;
  Start(o);
  RawConn early(server_->port());  // opened while the client is in good standing
  auto timed_get = [&](RawConn& conn) {
    const auto begin = std::chrono::steady_clock::now();
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string out;
    while (out.find("\r\n\r\nx") == std::string::npos) {
      std::string more = conn.ReadUntilClose(100ms);
      if (more.empty() && std::chrono::steady_clock::now() - begin > 5s) break;
      out += more;
    }
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    return std::chrono::steady_clock::now() - begin;
  };
  {
    RawConn fresh(server_->port());
    EXPECT_LT(timed_get(fresh), 500ms) << "in good standing: no hold";
  }
  for (int i = 0; i < 3; ++i) {  // three malformed requests: past the burst of two
    RawConn bad(server_->port());
    bad.Send("GARBAGE\r\n\r\n");
    EXPECT_EQ(bad.ReadUntilClose(5s).rfind("HTTP/1.1 400", 0), 0u);
  }
  RawConn held(server_->port());
  EXPECT_GE(timed_get(held), 600ms) << "a new connection waits";
  EXPECT_LT(timed_get(early), 500ms) << "an established connection does not";
}

TEST_F(ServerTest, SlowBodyHoldsTheBudgetForWhatItSentNotWhatItDeclared) {
  router_.Handle("POST /up", AnswerBodySize);
  ServerOptions o;
  o.body_budget_bytes = 1 << 20;
  Start(o);
  // Four clients announce nearly the whole budget each and trickle it.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConn>(server_->port()));
    slow.back()->Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                      std::string(10, 'a'));
  }
  std::this_thread::sleep_for(200ms);
  RawConn conn(server_->port());
  conn.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
            std::string(100000, 'b'));
  const std::string out = conn.ReadUntilClose(5s);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\n\r\n100000"), std::string::npos) << out;
}

TEST_F(ServerTest, BodyFirstRouteRunsItsHandlerOnceTheBodyIsIn) {
  std::atomic<int> calls{0};
  router_.Handle("POST /first",
                 [&](Request& req, Response& resp) {
                   ++calls;
                   AnswerBodySize(req, resp);
                 },
                 {}, {.max_body_bytes = 10, .read_body_first = true});
  Start();
  RawConn slow(server_->port());
  slow.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab");
  EXPECT_EQ(slow.ReadUntilClose(300ms), "");
  EXPECT_EQ(calls.load(), 0) << "the handler waits for no body";
  slow.Send("cd");
  std::string out = slow.ReadUntilClose(5s);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\n\r\n4"), std::string::npos) << out;

  RawConn large(server_->port());  // over the bound: the handler answers the refusal
  large.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
  out = large.ReadUntilClose(5s);
  EXPECT_EQ(out.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << out;
  EXPECT_EQ(calls.load(), 2);
}

// A body that stops coming is cut off at the request's read time-out, counted from its first
// byte; the handler gets ErrBodyRead.
TEST_F(ServerTest, BodyReadEndsAtTheReadTimeout) {
  std::promise<errors::Status> outcome;
  router_.Handle("POST /up", [&](Request& req, Response& resp) {
    auto body = req.ReadBody();
    outcome.set_value(body.ok() ? errors::Ok() : errors::Status(body.error()));
    resp.set_body("x");
  });
  ServerOptions o;
  o.read_timeout = 400ms;
  Start(o);
  RawConn c(server_->port());
  auto begin = std::chrono::steady_clock::now();
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  bool closed = false;
  c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto st = got.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::Is(st.error(), ErrBodyRead)) << st.error().message();
}

// Connections that have not finished a request are never closed to make room.
TEST_F(ServerTest, ConnectionsPastTheCapWaitUntilOneCloses) {
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.max_connections = 2;
  Start(o);
  auto first = std::make_unique<RawConn>(server_->port());
  RawConn second(server_->port());
  first->Send("GET / HTTP/1.1\r\nHost: x\r\n");  // a header under way
  RawConn third(server_->port());                // connects (listen queue) but is not served yet
  third.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(third.ReadUntilClose(300ms), "");
  first.reset();
  EXPECT_EQ(Count(third.ReadUntilClose(5s), "200 OK"), 1u);
}

// At the cap a new client is served: the connections that have waited longest for their next
// request are closed to make room, one per new client, the most recently used kept.
TEST_F(ServerTest, AtTheCapTheOldestIdleConnectionsMakeRoom) {
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.max_connections = 4;
  Start(o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) {  // idle in this order
    idle.push_back(std::make_unique<RawConn>(server_->port()));
    idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Count(idle.back()->ReadUntilClose(200ms), "200 OK"), 1u);
  }
  // The oldest becomes the most recently used.
  idle[0]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Count(idle[0]->ReadUntilClose(200ms), "200 OK"), 1u);
  std::vector<std::unique_ptr<RawConn>> fresh;  // kept open, so each needs room of its own
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    fresh.push_back(std::make_unique<RawConn>(server_->port()));
    fresh.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Count(fresh.back()->ReadUntilClose(500ms), "200 OK"), 1u);
  }
  const bool expect_closed[] = {false, true, true, false};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    bool closed = false;
    idle[i]->ReadUntilClose(expect_closed[i] ? 2s : 200ms, &closed);
    EXPECT_EQ(closed, expect_closed[i]);
  }
  // A kept connection still serves.
  idle[3]->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(idle[3]->ReadUntilClose(5s), "200 OK"), 1u);
}

// The descriptors this process has open.
std::set<int> OpenDescriptors() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) out.insert(fd);
  }
  ::closedir(dir);
  return out;
}

// Out of descriptors below the connection cap, accepting does not retry in a loop: the oldest
// idle connection is closed, and its descriptor serves the new client.
TEST_F(ServerTest, OutOfDescriptorsTheOldestIdleConnectionMakesRoom) {
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.max_connections = 0;
  o.io_threads = 1;
  Start(o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConn>(server_->port()));
    idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(Count(idle.back()->ReadUntilClose(200ms), "200 OK"), 1u);
  }
  // A soft limit that leaves one free descriptor: the new client's socket takes it, and the
  // server's accept fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::set<int> open = OpenDescriptors();
  std::vector<int> free_numbers;
  for (int fd = 0; free_numbers.size() < 2; ++fd) {
    if (!open.contains(fd)) free_numbers.push_back(fd);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(free_numbers[1]);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string out;
  bool fresh_closed = false;
  {
    RawConn fresh(server_->port());
    fresh.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    out = fresh.ReadUntilClose(5s, &fresh_closed);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(Count(out, "200 OK"), 1u) << out;
  EXPECT_TRUE(fresh_closed);
  const bool expect_closed[] = {true, false, false};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    bool closed = false;
    idle[i]->ReadUntilClose(expect_closed[i] ? 2s : 200ms, &closed);
    EXPECT_EQ(closed, expect_closed[i]);
  }
}

// At the cap with every connection busy, a waiting client is served once one becomes idle.
TEST_F(ServerTest, AtTheCapAConnectionThatBecomesIdleMakesRoom) {
  std::atomic<int> entered{0};
  router_.Handle("GET /slow", [&](Request&, Response& resp) {
    ++entered;
    release_.wait();
    resp.set_body("slow");
  });
  router_.Handle("GET /", [](Request&, Response& resp) { resp.set_body("x"); });
  ServerOptions o;
  o.max_connections = 2;
  Start(o);
  RawConn a(server_->port());
  RawConn b(server_->port());
  a.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (entered.load() < 2) std::this_thread::sleep_for(2ms);
  RawConn fresh(server_->port());
  fresh.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fresh.ReadUntilClose(300ms), "");
  release_.count_down();
  EXPECT_EQ(Count(fresh.ReadUntilClose(5s), "200 OK"), 1u);
  // Both got their answers; one of them was then closed for the newcomer.
  bool a_closed = false, b_closed = false;
  EXPECT_EQ(Count(a.ReadUntilClose(1s, &a_closed), "200 OK"), 1u);
  EXPECT_EQ(Count(b.ReadUntilClose(1s, &b_closed), "200 OK"), 1u);
  EXPECT_NE(a_closed, b_closed);
}

TEST_F(ServerTest, CallBackIntoSameServerWhileManyHandlersBlock) {
  constexpr int kBlocked = 64;
  std::atomic<int> entered{0};
  router_.Handle("GET /slow", [&](Request&, Response& resp) {
    ++entered;
    release_.wait();
    resp.set_body("slow");
  });
  router_.Handle("GET /v1/info", [](Request&, Response& resp) { resp.set_body("info"); });
  router_.Handle("GET /outer", [this](Request&, Response& resp) {
    auto inner = Get(Url("/v1/info"), {.timeout = 5s});
    resp.set_body(inner.ok() ? inner->body : inner.error().message());
  });
  ServerOptions o;
  o.io_threads = 1;  // the harshest case: one event loop for everyone
  Start(o);
  std::vector<std::future<errors::Result<ClientResponse>>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(
        std::async(std::launch::async, [this] { return Get(Url("/slow"), {.timeout = 20s}); }));
  }
  while (entered.load() < kBlocked) std::this_thread::sleep_for(5ms);
  auto outer = Get(Url("/outer"), {.timeout = 5s});
  ASSERT_TRUE(outer.ok()) << outer.error().message();
  EXPECT_EQ(outer->body, "info");
  release_.count_down();
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "slow");
  }
}

TEST_F(ServerTest, ShutdownLetsInFlightRequestFinish) {
  std::atomic<bool> entered{false};
  router_.Handle("GET /work", [&](Request&, Response& resp) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    resp.set_body("done");
  });
  Start();
  RawConn idle(server_->port());  // an idle connection must not hold the shutdown up
  auto inflight = std::async(std::launch::async, [this] { return Get(Url("/work")); });
  while (!entered.load()) std::this_thread::sleep_for(2ms);
  auto st = server_->Shutdown(5s);
  shut_down_ = true;
  EXPECT_TRUE(st.ok());
  auto r = inflight.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "done");
  bool closed = false;
  idle.ReadUntilClose(1s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Get(Url("/work"), {.timeout = 1s}).ok());  // no longer accepting
}

TEST_F(ServerTest, ShutdownReportsPassedDeadline) {
  std::atomic<bool> entered{false};
  router_.Handle("GET /stuck", [&](Request&, Response& resp) {
    entered = true;
    release_.wait();
    resp.set_body("late");
  });
  Start();
  auto inflight = std::async(std::launch::async, [this] { return Get(Url("/stuck")); });
  while (!entered.load()) std::this_thread::sleep_for(2ms);
  auto begin = std::chrono::steady_clock::now();
  auto st = server_->Shutdown(200ms);
  shut_down_ = true;
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::Is(st.error(), ErrShutdownDeadline));
  EXPECT_FALSE(inflight.get().ok());  // its connection was cut off
  release_.count_down();
}

// A deferred handler that answers `body` from its own loop after `delay`, checking that it runs
// and finishes on that loop's thread.
DeferredHandler AnswerLater(std::chrono::milliseconds delay, std::string body,
                            std::atomic<int>* wrong_thread) {
  return [delay, body, wrong_thread](Request& req, Response& resp, Done done) {
    boost::asio::io_context* loop = req.context().event_loop;
    if (loop == nullptr || !loop->get_executor().running_in_this_thread()) ++*wrong_thread;
    auto timer = std::make_shared<boost::asio::steady_timer>(*loop, delay);
    timer->async_wait([timer, loop, &resp, body, done, wrong_thread](boost::system::error_code) {
      if (!loop->get_executor().running_in_this_thread()) ++*wrong_thread;
      resp.set_body(body);
      done();
    });
  };
}

// The router-wide layer in both forms; its part after the handler sees the finished answer.
Layer RecordingLayer() {
  auto after = [](Response& resp) { resp.SetHeader("X-After", "saw " + resp.body()); };
  return {[after](Handler next) -> Handler {
            return [after, next](Request& req, Response& resp) {
              next(req, resp);
              after(resp);
            };
          },
          [after](DeferredHandler next) -> DeferredHandler {
            return [after, next](Request& req, Response& resp, Done done) {
              next(req, resp, [after, &resp, done] {
                after(resp);
                done();
              });
            };
          }};
}

TEST_F(ServerTest, DeferredRouteAnswersFromItsLoopAndKeepsTheConnection) {
  std::atomic<int> wrong_thread{0};
  router_.Use(RecordingLayer());
  router_.HandleDeferred(
      "/later/{n}",
      [](Request& req, Response& resp) {
        auto body = req.ReadBody();
        resp.set_body("blocking " + std::string(body.ok() ? *body : ""));
      },
      AnswerLater(50ms, "deferred", &wrong_thread));
  Start();
  RawConn c(server_->port());
  // Two requests answered later on one kept-alive connection, then one with a body, which
  // takes the blocking form.
  c.Send(
      "GET /later/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /later/2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /later/3 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 3u) << out;
  EXPECT_EQ(Count(out, "X-After: saw deferred\r\n"), 2u) << out;
  EXPECT_EQ(Count(out, "\r\n\r\ndeferred"), 2u) << out;
  EXPECT_NE(out.find("X-After: saw blocking body\r\n"), std::string::npos) << out;
  EXPECT_EQ(wrong_thread.load(), 0);
  // Serve() takes the blocking form too.
  auto req = Request::New("GET", "/later/4");
  ASSERT_TRUE(req.ok());
  Response resp;
  router_.Serve(*req, resp);
  EXPECT_EQ(resp.body(), "blocking ");
}

TEST_F(ServerTest, DeferredRouteNeedsLayersWithADeferredForm) {
  Router plain;
  plain.Use([](Handler next) { return next; });
  auto st = plain.TryHandleDeferred(
      "/d", [](Request&, Response&) {}, [](Request&, Response&, Done done) { done(); });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::Is(st.error(), ErrBadPattern)) << st.error().message();
  Router layered;
  layered.Use(RecordingLayer());
  EXPECT_TRUE(
      layered
          .TryHandleDeferred(
              "/d", [](Request&, Response&) {}, [](Request&, Response&, Done done) { done(); })
          .ok());
  // A route's own layer needs both forms too.
  auto half = layered.TryHandleDeferred(
      "/e", [](Request&, Response&) {}, [](Request&, Response&, Done done) { done(); },
      {Layer{[](Handler next) { return next; }, nullptr}});
  ASSERT_FALSE(half.ok());
  EXPECT_TRUE(errors::Is(half.error(), ErrBadPattern)) << half.error().message();
}

// A route's layer may answer in its deferred form without running the handler.
TEST_F(ServerTest, DeferredRouteLayerMayAnswerInsteadOfTheHandler) {
  std::atomic<int> handled{0};
  auto refuses = [](const Request& req, Response& resp) {
    if (req.Header("X-Refuse").empty()) return false;
    resp.set_status(403);
    resp.set_body("refused");
    return true;
  };
  Layer guard{[refuses](Handler next) -> Handler {
                return [refuses, next](Request& req, Response& resp) {
                  if (!refuses(req, resp)) next(req, resp);
                };
              },
              [refuses](DeferredHandler next) -> DeferredHandler {
                return [refuses, next](Request& req, Response& resp, Done done) {
                  if (refuses(req, resp)) return done();
                  next(req, resp, std::move(done));
                };
              }};
  router_.HandleDeferred(
      "GET /guarded", [](Request&, Response&) {},
      [&handled](Request&, Response& resp, Done done) {
        ++handled;
        resp.set_body("handled");
        done();
      },
      {guard});
  Start();
  RawConn c(server_->port());
  c.Send(
      "GET /guarded HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n"
      "GET /guarded HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(out.find("HTTP/1.1 403 Forbidden\r\n"), 0u) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nhandled"), std::string::npos) << out;
  EXPECT_EQ(handled.load(), 1);
}

// A deferred route that takes bodies makes its own checks first, then reads a small body on its
// loop: a refused request has no byte of its body read (the connection is kept), a body over the
// bulk size takes the blocking form, and one over the route's bound is refused unread.
TEST_F(ServerTest, DeferredRouteReadsItsSmallBodyOnItsLoopAfterItsOwnChecks) {
  std::atomic<int> wrong_thread{0};
  auto check_loop = [&wrong_thread](const Request& req) {
    boost::asio::io_context* loop = req.context().event_loop;
    if (loop == nullptr || !loop->get_executor().running_in_this_thread()) ++wrong_thread;
  };
  auto text = [](const errors::Result<std::string_view>& body) {
    return body.ok() ? std::string(*body) : body.error().message();
  };
  router_.Use(RecordingLayer());
  const Handler blocking = [text](Request& req, Response& resp) {
    resp.set_body("blocking " + text(req.ReadBody()));
  };
  const DeferredHandler deferred = [check_loop, text](Request& req, Response& resp, Done done) {
    check_loop(req);
    if (req.Header("X-Key") != "k") {
      resp.set_status(403);
      resp.set_body("refused");
      return done();
    }
    req.ReadBodyAsync([&req, &resp, done, check_loop, text](auto body) {
      check_loop(req);
      resp.set_body("deferred " + text(body));
      done();
    });
  };
  router_.HandleDeferred("POST /small", blocking, deferred, {},
                         {.max_body_bytes = 64, .deferred_body = true});
  router_.HandleDeferred("POST /tiny", blocking, deferred, {},
                         {.max_body_bytes = 8, .deferred_body = true});
  ServerOptions options;
  options.bulk_body_bytes = 16;
  Start(options);
  RawConn c(server_->port());
  c.Send(
      "POST /small HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 5\r\n\r\nhello"
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nnoway"
      "POST /small HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 20\r\n\r\n"
      "twenty-bytes-of-body"
      "POST /tiny HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 10\r\n\r\n"
      "ten--bytes");
  bool closed = false;
  std::string out = c.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
  const std::string answers[] = {"saw deferred hello", "saw refused",
                                 "saw blocking twenty-bytes-of-body",
                                 "saw deferred http: request body too large"};
  size_t at = 0;
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    at = out.find("X-After: " + answer + "\r\n", at);
    ASSERT_NE(at, std::string::npos) << out;
  }
  EXPECT_EQ(Count(out, "HTTP/1.1 403 Forbidden\r\n"), 1u) << out;
  EXPECT_EQ(Count(out, "HTTP/1.1 "), 4u) << out;
  EXPECT_EQ(wrong_thread.load(), 0);
}

TEST_F(ServerTest, ShutdownWaitsForAnInFlightDeferredRequest) {
  std::atomic<int> wrong_thread{0};
  std::atomic<bool> entered{false};
  DeferredHandler later = AnswerLater(300ms, "done", &wrong_thread);
  router_.HandleDeferred(
      "GET /work", [](Request&, Response&) {},
      [&entered, later](Request& req, Response& resp, Done done) {
        entered = true;
        later(req, resp, std::move(done));
      });
  Start();
  auto inflight = std::async(std::launch::async, [this] { return Get(Url("/work")); });
  while (!entered.load()) std::this_thread::sleep_for(2ms);
  auto st = server_->Shutdown(5s);
  shut_down_ = true;
  EXPECT_TRUE(st.ok());
  auto r = inflight.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(wrong_thread.load(), 0);
}

TEST_F(ServerTest, DeferredRequestNeverAnsweredEndsAtTheShutdownDeadline) {
  std::mutex mu;
  std::vector<Done> kept;  // outlives the server
  router_.HandleDeferred(
      "GET /never", [](Request&, Response&) {},
      [&](Request&, Response& resp, Done done) {
        resp.set_body("never sent");
        std::lock_guard lock(mu);
        kept.push_back(std::move(done));
      });
  Start();
  auto inflight = std::async(std::launch::async, [this] { return Get(Url("/never")); });
  while (true) {
    std::lock_guard lock(mu);
    if (!kept.empty()) break;
  }
  auto st = server_->Shutdown(200ms);
  shut_down_ = true;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::Is(st.error(), ErrShutdownDeadline));
  EXPECT_FALSE(inflight.get().ok());  // its connection was cut off
  EXPECT_TRUE(errors::Is(serving_.get().error(), ErrServerClosed));
  server_.reset();
  // The session is gone with the server; a late answer finds nothing to write to.
  std::lock_guard lock(mu);
  for (const Done& done : kept) done();
}

TEST_F(ServerTest, ClientTimesOutAndReportsTransportErrors) {
  router_.Handle("GET /hang", [&](Request&, Response&) { release_.wait(); });
  Start();
  auto begin = std::chrono::steady_clock::now();
  auto r = Get(Url("/hang"), {.timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrClientTimeout));
  release_.count_down();

  auto refused = Get("http://127.0.0.1:1/x", {.timeout = 2s});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u);
  EXPECT_TRUE(errors::Is(Get("https://127.0.0.1/").error(), ErrUnsupportedURL));

  // Addresses refused before any connection, each named with the method and the URL.
  const struct {
    ClientRequest request;
    std::string_view message;
  } refusals[] = {
      {{.url = "https://127.0.0.1/"},
       R"(Get "https://127.0.0.1/": unsupported protocol scheme "https")"},
      {{.method = "POST", .url = "http:///x"}, R"(Post "http:///x": no Host in request URL)"},
      {{.url = "not a url"}, R"(Get "not a url": invalid URL)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.request.url);
    auto answer = Fetch(c.request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_TRUE(errors::Is(answer.error(), ErrUnsupportedURL));
  }
}

TEST_F(ServerTest, ClientCapsResponseBody) {
  router_.Handle("GET /big",
                 [](Request&, Response& resp) { resp.set_body(std::string(4096, 'z')); });
  Start();
  auto r = Get(Url("/big"), {.timeout = 2s, .max_body_bytes = 1024});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrResponseTooLarge));
  auto ok = Get(Url("/big"), {.timeout = 2s});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), 4096u);
  EXPECT_EQ(ok->headers.Get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, FileBodyIsStreamedAndHandlerExceptionGives500) {
  char path[] = "/tmp/orva_http_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(200000, 'q');
  content.replace(100000, 5, "HELLO");
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  std::string file = path;
  router_.Handle("GET /file", [file](Request&, Response& resp) {
    resp.SetHeader("Content-Type", "application/octet-stream");
    resp.SetFileBody(file::FileDescriptor(::open(file.c_str(), O_RDONLY)), 100000, 50000);
  });
  router_.Handle("GET /boom", [](Request&, Response&) { throw std::runtime_error("boom"); });
  Start();
  auto r = Get(Url("/file"));
  ::unlink(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, content.substr(100000, 50000));
  EXPECT_EQ(r->headers.Get("Content-Length"), "50000");
  auto boom = Get(Url("/boom"));
  ASSERT_TRUE(boom.ok());
  EXPECT_EQ(boom->status, 500);
}

TEST(ListenAddressTest, Parses) {
  struct AddrCase {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  };
  static constexpr AddrCase kCases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {":9000", true, "", 9000},
      {"[::1]:0", true, "::1", 0},
      {"0.0.0.0:9000", true, "0.0.0.0", 9000},
      {"8080", false, "", 0},
      {"127.0.0.1::9000", false, "", 0},
      {"127.0.0.1:0.0.0.0:9000", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},
      {"127.0.0.1:", false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseListenAddress(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrBadAddress));
    }
  }
}

TEST(ServerListenTest, AddressInUseIsAnError) {
  Server a({.host = "127.0.0.1", .port = 0}, Handler([](Request&, Response&) {}));
  ASSERT_TRUE(a.Listen().ok());
  Server b({.host = "127.0.0.1", .port = a.port()}, Handler([](Request&, Response&) {}));
  auto st = b.Listen();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos)
      << st.error().message();
}

// The status line's reason phrase: the ends of the table, a status between two known ones and
// statuses outside it.
TEST(StatusTextTest, KnownStatusesHaveTheirPhraseOthersNone) {
  const struct {
    int status;
    std::string_view text;
  } cases[] = {
      {100, "Continue"},
      {505, "HTTP Version Not Supported"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {207, ""},
      {0, ""},
      {-1, ""},
      {999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusText(c.status), c.text);
  }
}

}  // namespace
}  // namespace orva::platform::http
