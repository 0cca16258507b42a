// The registry skeleton from the outside: landing page and images, GET /v1/info, router rules,
// the request log, graceful shutdown and fatal start-up failures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "internal/handler/landing/brand_images.h"
#include "internal/handler/landing/landing_page.h"
#include "internal/platform/pg/silent_listener.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace landing = handler::landing;
using namespace std::chrono_literals;

// Compared byte for byte, final newline included, and its length is also the Content-Length
// expected from HEAD, so a change to the version or the feature list has to be made here too.
const std::string kInfoBody =
    "{\"api_version\":\"v1\",\"registry_name\":\"orva-local\",\"registry_version\":\"0.3\","
    "\"supported_features\":[\"issue\",\"query\",\"batch-refresh\",\"revoke\",\"identity\","
    "\"identity-revocations\"]}\n";

// Paths without a GET route, such as "/v1/info/" with its trailing slash or the revoke path,
// answer 200 with the landing page rather than 404 or 405.
TEST_F(RegistryTest, LandingPageAndImages) {
  Start();
  for (const char* path : {"/", "/no/such/route", "/v1/info/", "/v1/certificates/x/revoke"}) {
    SCOPED_TRACE(path);
    auto r = Request(port_, "GET", path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, landing::LandingPage(landing::Program::kRegistry));
    // The comparison above follows whatever LandingPage() returns; this literal fails when the
    // page changes length. The HEAD check below repeats the number, so both change together.
    EXPECT_EQ(r->body.size(), 2976u);
    for (const auto& h : landing::LandingPageHeaders()) {
      EXPECT_EQ(r->Header(std::string(h.name)), h.value) << h.name;
    }
  }
  auto head = Request(port_, "HEAD", "/");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "2976");
  EXPECT_EQ(head->Header("Content-Type"), "text/html; charset=utf-8");

  auto icon = Request(port_, "GET", "/favicon.ico");
  auto icon2 = Request(port_, "GET", "/assets/ov-icon.png");
  auto logo = Request(port_, "GET", "/assets/ov-transparent.png");
  // The three results are dereferenced next, so the test has to stop here if one of them is empty.
  ASSERT_TRUE(icon && icon2 && logo);
  EXPECT_EQ(icon->body, landing::FaviconBytes());
  EXPECT_EQ(icon2->body, icon->body);
  EXPECT_EQ(logo->body, landing::LogoBytes());
  EXPECT_EQ(icon->Header("Content-Type"), "image/png");
  EXPECT_EQ(logo->Header("Cache-Control"), "public, max-age=86400");
}

TEST_F(RegistryTest, InfoBodyIsFixedAndHeadHasNoBody) {
  Start();
  for (int i = 0; i < 3; ++i) {
    auto r = Request(port_, "GET", "/v1/info");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, kInfoBody);
  }
  // HEAD: the GET headers, no body; read the connection to its end to prove nothing follows.
  RawConnection conn(port_);
  // Both requests go out in one write on one connection. Body bytes after the HEAD answer would
  // stand in front of the second status line and spoil the next read. The second request asks for
  // close, which ends the exchange.
  ASSERT_TRUE(conn.Send("HEAD /v1/info HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/info HTTP/1.1\r\nHost: "
                        "x\r\nConnection: close\r\n\r\n"));
  auto head = conn.Read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // HEAD announces the length the GET body would have, although none of those bytes follow.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kInfoBody.size()));
  EXPECT_EQ(head->Header("Content-Type"), "application/json");
  auto get = conn.Read();
  ASSERT_TRUE(get.has_value()) << "the HEAD answer must not carry body bytes";
  EXPECT_EQ(get->body, kInfoBody);
}

TEST_F(RegistryTest, RouterAnswersMethodMismatchAndUncleanPaths) {
  Start();
  // One request per row, with the status and the single response header that shows how the router
  // decided. The redirect rows cover a doubled slash, a "." segment and a ".." segment;
  // "/v1/./info?x=1&y=2" must keep its query in Location.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* header;
    const char* value;
  } cases[] = {
      {"POST", "/v1/info", 405, "Allow", "GET, HEAD"},
      {"DELETE", "/", 405, "Allow", "GET, HEAD"},
      {"GET", "/v1//info", 301, "Location", "/v1/info"},
      {"GET", "/v1/./info?x=1&y=2", 301, "Location", "/v1/info?x=1&y=2"},
      {"GET", "/v1/certificates/../info", 301, "Location", "/v1/info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Request(port_, c.method, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header(c.header), c.value);
    // Only the 405 rows have their body and content type checked; a redirect is judged by status
    // and Location.
    if (c.status == 405) {
      EXPECT_EQ(r->body, "Method Not Allowed\n");
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Router answers pass through the request logger too.
  EXPECT_TRUE(process_->WaitForLog("\"method\":\"POST\",\"path\":\"/v1/info\""));
  // The log keeps the path as the client sent it, with the double slash, not the cleaned one from
  // Location.
  EXPECT_TRUE(process_->WaitForLog("\"path\":\"/v1//info\""));
}

TEST_F(RegistryTest, RequestLogLineCarriesRequestID) {
  Start();
  // The ID contains <, > and & so that the log line has to show them escaped.
  ASSERT_TRUE(Request(port_, "GET", "/v1/info", {{"X-Request-ID", "client-<id>&1"}}));
  ASSERT_TRUE(Request(port_, "GET", "/some/where"));
  // Log() below is searched once without waiting, so the line of the second request must have
  // arrived before the copy is taken.
  ASSERT_TRUE(process_->WaitForLog("/some/where"));
  const std::string log = process_->Log();
  std::regex given(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \{"duration_ms":\d+,"level":"INFO","method":"GET",)"
      R"("path":"/v1/info","remote_ip":"127\.0\.0\.1","request_id":"client-\\u003cid\\u003e\\u00261",)"
      R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\}\n)");
  EXPECT_TRUE(std::regex_search(log, given)) << log;
  // A request without X-Request-ID gets an ID of 32 lowercase hex digits.
  std::regex fresh(R"("path":"/some/where","remote_ip":"127\.0\.0\.1","request_id":"[0-9a-f]{32}")");
  EXPECT_TRUE(std::regex_search(log, fresh)) << log;
}

TEST_F(RegistryTest, InFlightRequestCompletesAcrossSigterm) {
  Process& p = Start();
  RawConnection conn(port_);
  // Half a request is on the wire when the signal arrives; the rest follows after it.
  ASSERT_TRUE(conn.Send("GET /v1/info HTTP/1.1\r\nHost: x\r\n"));
  // Gives the registry time to accept the connection and read the first half, so that the request
  // is in flight when the signal comes.
  std::this_thread::sleep_for(200ms);
  p.Signal(SIGTERM);
  // Waiting for this line ensures that the rest of the request is sent after shutdown has begun,
  // not merely after the signal was sent.
  ASSERT_TRUE(p.WaitForLog(
      "[INFO] Received shutdown signal (terminated). Initiating graceful shutdown..."));
  ASSERT_TRUE(conn.Send("X-Request-ID: late\r\n\r\n"));
  auto r = conn.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kInfoBody);
  // The exit is awaited before the log is searched, because the closing line comes at the end of
  // the shutdown.
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Log().find("[INFO] Server stopped gracefully"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("\"request_id\":\"late\""), std::string::npos);
}

TEST_F(RegistryTest, SigintStopsGracefully) {
  Process& p = Start();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Log().find("Received shutdown signal (interrupt)"), std::string::npos);
  EXPECT_NE(p.Log().find("[INFO] Server stopped gracefully"), std::string::npos);
}

TEST_F(RegistryTest, DefaultListenAddressIsLoopback8080) {
  auto env = BaseEnv();
  env.erase("SERVER_PORT");
  // Without waiting for readiness: Start() would otherwise probe port_, which BaseEnv() picked but
  // this registry never receives.
  Process& p = Start(env, false);
  // Port 8080 may be taken on a shared machine; either way the logged address is the default.
  ASSERT_TRUE(p.WaitForLog("[INFO] Server is listening on http://127.0.0.1:8080\n"));
}

// A database that accepts and never answers holds the start in its connection test; a signal
// then ends the process at once instead of being held until serving starts.
TEST_F(RegistryTest, SignalDuringAHangingStartEndsItPromptly) {
  platform::pg::SilentListener silent;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto env = BaseEnv();
    env["DB_CONN_STRING"] =
        "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=postgres sslmode=disable";
    Process& p = Start(env, false);
    ASSERT_TRUE(p.WaitForLog("[INFO] Starting Orva Registry Service...")) << p.Log();
    std::this_thread::sleep_for(300ms);  // inside the connection test (5 s deadline)
    // Sent about 0.3 s after the start-up line; with the 3 s allowed below, the process must be
    // gone by about 3.3 s, so the 5 s deadline cannot be what ended it.
    p.Signal(sig);
    // Well before the connection test would have given up.
    EXPECT_EQ(p.Wait(3s), 1) << p.Log();
    const std::string name = sig == SIGINT ? "interrupt" : "terminated";
    EXPECT_NE(p.Log().find("[FATAL] Received shutdown signal (" + name +
                           ") before serving started; exiting"),
              std::string::npos)
        << p.Log();
    EXPECT_EQ(p.Log().find("Server is listening"), std::string::npos);
  }
}

// Start-up failures end the process with status 1 and one fatal line.
TEST_F(RegistryTest, FatalStartupFailures) {
  // A socket bound and listening on the loopback interface makes the port busy.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one at bind; getsockname reads
  // it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy_port = ntohs(addr.sin_port);
  const int closed_port = FreePort();

  // `change` is laid over BaseEnv(). `fatal` is searched as a substring: entries ending in a
  // newline fix the end of the line, those ending in ": " leave the detail open.
  // `listening_logged` is true for the SERVER_PORT rows, because the listening line appears even
  // when the listen then fails.
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    std::string fatal;
    bool listening_logged;
  } cases[] = {
      {"missing database setting", {{"DB_CONN_STRING", ""}},
       "[FATAL] Configuration load failed: DB_CONN_STRING environment variable is required and "
       "cannot be empty\n",
       false},
      {"short cursor secret", {{"CURSOR_SECRET_KEY", std::string(31, 'x')}},
       "[FATAL] Configuration load failed: CURSOR_SECRET_KEY environment variable is required "
       "and must be at least 32 UTF-8 bytes\n",
       false},
      {"bad issuer key", {{"ISSUER_PRIVATE_KEY_HEX", "abc"}},
       "[FATAL] Configuration load failed: invalid ISSUER_PRIVATE_KEY_HEX: ", false},
      {"unreachable database",
       {{"DB_CONN_STRING",
         "host=127.0.0.1 port=" + std::to_string(closed_port) + " user=postgres connect_timeout=5"}},
       "[FATAL] Database initialization failed: failed to ping database: ", false},
      {"busy port", {{"SERVER_PORT", "127.0.0.1:" + std::to_string(busy_port)}},
       "[FATAL] Server HTTP error: listen tcp 127.0.0.1:" + std::to_string(busy_port) +
           ": address already in use\n",
       true},
      {"port without colon", {{"SERVER_PORT", "9000"}}, "[FATAL] Server HTTP error: ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = BaseEnv();
    for (auto& [k, v] : c.change) env[k] = v;
    // Readiness is not awaited, since these processes never serve. Start() replaces the fixture's
    // process, so `p` is valid only within its own round.
    Process& p = Start(env, false);
    EXPECT_EQ(p.Wait(), 1);
    const std::string log = p.Log();
    EXPECT_NE(log.find(c.fatal), std::string::npos) << log;
    EXPECT_EQ(log.find("Server is listening") != std::string::npos, c.listening_logged) << log;
    // The graceful stop message belongs to an exit with status 0 and must not follow a fatal line.
    EXPECT_EQ(log.find("Server stopped"), std::string::npos);
  }
  ::close(busy);
}

}  // namespace
}  // namespace orva::tests
