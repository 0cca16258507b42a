// The public rate-limit tier from outside the real registry: the burst of 20 and the 429 answer
// with "Retry-After", per-client buckets, and client addresses taken from proxy headers only
// when the peer is a trusted proxy. Clients connect from distinct loopback addresses
// (127.0.0.2, 127.0.0.3, ...), so the registry sees real peers; the last case puts a real nginx
// in front of the registry and lets it write the headers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/registry/registry_fixture.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string kTarget = "/v1/certificates/status?cert_id=not-an-id";
const std::string kLimited =
    "{\"error\":{\"code\":\"ERR_API_RATE_LIMIT_EXCEEDED\",\"message\":\"Rate limit exceeded. "
    "Please try again later.\"}}\n";

struct Answer {
  int status = 0;
  std::string retry_after;
  std::string content_type;
  std::string body;
};

std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  auto start = at + 3 + name.size();
  auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// One GET on a new connection from the local address `source` to 127.0.0.1:port.
Answer GetFrom(const std::string& source, int port, const std::string& target,
               const HeaderList& headers = {}) {
  Answer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return a;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return a;
  }
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) in.append(buf, n);
  ::close(fd);
  const auto head_end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return a;
  a.status = std::stoi(in.substr(9, 3));
  const std::string head = in.substr(0, head_end);
  a.retry_after = HeaderValue(head, "retry-after");
  a.content_type = HeaderValue(head, "content-type");
  a.body = in.substr(head_end + 4);
  return a;
}

class RateLimitTest : public RegistryTest {
 protected:
  void StartWith(std::map<std::string, std::string> extra) {
    auto env = BaseEnv();
    for (auto& [k, v] : extra) env[k] = v;
    Start(env);
  }

  // Requests as (source, headers) until one is refused; the number admitted before it.
  int AdmittedUntilRefused(const std::string& source, const HeaderList& headers,
                           Answer* refusal = nullptr) {
    for (int i = 0; i < 200; ++i) {
      Answer a = GetFrom(source, port_, kTarget, headers);
      if (a.status == 429) {
        if (refusal != nullptr) *refusal = a;
        return i;
      }
      EXPECT_EQ(a.status, 400) << a.body;
      if (a.status != 400) return -1;
    }
    return -1;
  }
  bool Refused(const std::string& source, const HeaderList& headers, int port = 0) {
    return GetFrom(source, port == 0 ? port_ : port, kTarget, headers).status == 429;
  }
};

TEST_F(RateLimitTest, BurstOfTwentyThenRetryAfter) {
  StartWith({{"RATE_LIMIT_PUBLIC_RPS", "25"}});
  // The override is refused twice: by the settings and by the limiter itself.
  EXPECT_NE(process_->Log().find("[WARN] RATE_LIMIT_PUBLIC_RPS override '25' prohibited"),
            std::string::npos);
  EXPECT_NE(
      process_->Log().find("[WARN] RATE_LIMIT_PUBLIC_RPS reset to fixed canonical constant 10"),
      std::string::npos);

  const auto start = std::chrono::steady_clock::now();
  Answer refusal;
  const int admitted = AdmittedUntilRefused("127.0.0.2", {}, &refusal);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 20 at once, plus whatever 10 per second refilled while the requests were sent.
  EXPECT_GE(admitted, 20);
  EXPECT_LE(admitted, 20 + static_cast<int>(elapsed * 10) + 1) << elapsed << " s";
  EXPECT_EQ(refusal.retry_after, "1");
  EXPECT_EQ(refusal.content_type, "application/json");
  EXPECT_EQ(refusal.body, kLimited);

  // Other clients and the routes outside the tier are not affected.
  EXPECT_EQ(GetFrom("127.0.0.3", port_, kTarget).status, 400);
  EXPECT_EQ(GetFrom("127.0.0.2", port_, "/v1/info").status, 200);
  // A token is back after a tenth of a second.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(GetFrom("127.0.0.2", port_, kTarget).status, 400);
}

TEST_F(RateLimitTest, ClientAddressFromTrustedProxyHeaders) {
  // A bare address trusts exactly that address; the malformed entry is skipped.
  StartWith({{"TRUSTED_PROXY_HEADERS", "TRUE"},
             {"TRUSTED_PROXY_CIDRS", " 127.0.0.2 , not-a-network, 10.0.0.0/8"}});
  const std::string proxy = "127.0.0.2";
  // Client, untrusted intermediary, trusted proxy: keyed by the intermediary.
  ASSERT_GE(
      AdmittedUntilRefused(proxy, {{"X-Forwarded-For", "203.0.113.7, 198.51.100.9, 10.1.2.3"}}),
      20);

  struct Probe {
    const char* name;
    std::string source;
    HeaderList headers;
    bool refused;
  };
  // The refused probes come first, before a tenth of a second refills a token.
  const Probe probes[] = {
      {"same intermediary alone", proxy, {{"X-Forwarded-For", "198.51.100.9"}}, true},
      {"invalid and trusted items fall back to X-Real-IP",
       proxy,
       {{"X-Forwarded-For", "garbage, 10.9.9.9"}, {"X-Real-IP", " 198.51.100.9 "}},
       true},
      {"the client left of it is another key", proxy, {{"X-Forwarded-For", "203.0.113.7"}}, false},
      {"nothing usable falls back to the peer",
       proxy,
       {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "also garbage"}},
       false},
      {"only the first header line counts",
       proxy,
       {{"X-Forwarded-For", "203.0.113.50"}, {"X-Forwarded-For", "198.51.100.9"}},
       false},
      {"an untrusted peer's headers are ignored",
       "127.0.0.3",
       {{"X-Forwarded-For", "198.51.100.9"}},
       false},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(Refused(p.source, p.headers), p.refused);
  }
}

TEST_F(RateLimitTest, HeadersIgnoredUnlessTheFlagIsTrue) {
  StartWith({{"TRUSTED_PROXY_HEADERS", "1"}, {"TRUSTED_PROXY_CIDRS", "127.0.0.0/8"}});
  ASSERT_GE(AdmittedUntilRefused("127.0.0.2", {{"X-Forwarded-For", "198.51.100.1"}}), 20);
  // Keyed by the peer: another forwarded client from the same peer shares its bucket.
  EXPECT_TRUE(Refused("127.0.0.2", {{"X-Forwarded-For", "198.51.100.2"}}));
  EXPECT_TRUE(Refused("127.0.0.2", {{"X-Real-IP", "198.51.100.3"}}));
}

std::string FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// nginx in front of the registry as it is usually configured: it connects from 127.0.0.2,
// appends the address of its own client to X-Forwarded-For and sets X-Real-IP to it.
TEST_F(RateLimitTest, BehindNginx) {
  const std::string nginx = FindNginx();
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
  StartWith({{"TRUSTED_PROXY_HEADERS", "true"}, {"TRUSTED_PROXY_CIDRS", "127.0.0.2/32"}});

  const fs::path dir = workdir_ / "nginx";
  fs::create_directories(dir / "tmp");
  const int proxy_port = FreePort();
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nmaster_process off;\npid " << (dir / "nginx.pid").string()
      << ";\nerror_log stderr;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
      << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
      << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << proxy_port << ";\n    location / {\n"
      << "      proxy_pass http://127.0.0.1:" << port_ << ";\n"
      << "      proxy_bind 127.0.0.2;\n"
      << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      << "      proxy_set_header X-Real-IP $remote_addr;\n    }\n  }\n}\n";
  Process proxy({.program = nginx,
                 .args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", "stderr"},
                 .cwd = dir});
  if (!WaitForPort(proxy_port, 10s)) GTEST_SKIP() << "nginx did not start: " << proxy.Log();

  // The client's own X-Forwarded-For is kept by nginx on the left and never trusted.
  const HeaderList spoofed{{"X-Forwarded-For", "127.0.0.4"}};
  Answer refusal;
  int admitted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (; admitted < 200; ++admitted) {
    Answer a = GetFrom("127.0.0.3", proxy_port, kTarget, spoofed);
    if (a.status == 429) {
      refusal = a;
      break;
    }
    ASSERT_EQ(a.status, 400) << a.body << proxy.Log();
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(admitted, 20);
  EXPECT_LE(admitted, 20 + static_cast<int>(elapsed * 10) + 1) << elapsed << " s";
  EXPECT_EQ(refusal.retry_after, "1");
  EXPECT_EQ(refusal.body, kLimited);

  // Another client behind the same proxy has its own bucket; the spoofing client has none
  // other than its own.
  EXPECT_EQ(GetFrom("127.0.0.4", proxy_port, kTarget).status, 400);
  EXPECT_EQ(GetFrom("127.0.0.3", proxy_port, kTarget).status, 429);
}

}  // namespace
}  // namespace orva::tests
