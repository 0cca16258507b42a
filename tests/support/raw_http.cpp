/*
 * Sends raw bytes over a loopback socket and parses the answers by hand. Read collects bytes in
 * buffer_ until the header block is complete, then takes the body by length, by chunks or up to
 * the end of the stream. Bytes beyond a delimited response stay in buffer_ for the next Read,
 * which is what makes several requests on one connection work. Request wraps this for a single
 * exchange and can also append JSON answers to a log file.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace orva::tests {

namespace {

// A JSON string literal of `s` (bytes above 0x7f are copied as they are).
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes above 0x7f do not turn negative and pass for control characters below
  // 0x20.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// With ORVA_ANSWER_LOG set, appends the answer as one JSON line to that file (one write, so
// tests running in parallel do not interleave); JSON bodies only. tests/openapi checks them
// against the API documents.
void RecordAnswer(const std::string& method, const std::string& target, const RawResponse& r) {
  const char* path = std::getenv("ORVA_ANSWER_LOG");
  if (path == nullptr || *path == '\0') return;
  const std::string type = r.Header("Content-Type");
  // A prefix test, so parameters after the type, as in "application/json; charset=utf-8", are
  // accepted.
  if (type.rfind("application/json", 0) != 0) return;
  const std::string line = "{\"method\":" + Quote(method) + ",\"target\":" + Quote(target) +
                           ",\"status\":" + std::to_string(r.status) +
                           ",\"content_type\":" + Quote(type) + ",\"body\":" + Quote(r.body) +
                           "}\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string RawResponse::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RawResponse::HasHeader(const std::string& name) const {
  return headers.count(Lower(name)) > 0;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the connection as failed for connected() and keeps the destructor from closing the
    // descriptor twice.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<RawResponse> RawConnection::Read(bool head_request,
                                               std::chrono::milliseconds timeout) {
  // One deadline covers the whole response; each fill gets only the time that is left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Appends whatever has arrived to buffer_. False means time-out, error or end of stream; callers
  // don't learn which.
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  };

  size_t end;
  // The buffer is searched before any reading, because an earlier Read may already have brought in
  // this response.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawResponse r;
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and has three digits, so the line needs at
  // least 12 characters. A shorter line leaves status at 0.
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a value of blanks only, the search gives npos and erase clears the whole string.
      value.erase(0, value.find_first_not_of(" \t"));
      r.headers.emplace(Lower(line.substr(0, colon)), value);
    }
    pos = eol + 2;
  }
  // These answers carry no body even when they have a Content-Length; waiting for one would run
  // into the time-out.
  if (head_request || r.status == 204 || r.status == 304) return r;
  if (r.HasHeader("content-length")) {
    size_t want = std::stoull(r.Header("content-length"));
    while (buffer_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    r.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
  } else if (Lower(r.Header("transfer-encoding")) == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      size_t len = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n" eol is 1 and
      // len 5, so 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (buffer_.size() < eol + 2 + len + 2) {
        if (!fill()) return std::nullopt;
      }
      r.body.append(buffer_, eol + 2, len);
      buffer_.erase(0, eol + 2 + len + 2);
      if (len == 0) break;
    }
  } else {
    // Without a length the body runs until fill fails; whatever came by then is the body.
    while (fill()) {
    }
    r.body = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buffer_.clear();
  }
  return r;
}

bool RawConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // Peeking leaves a pending byte for a later Read. Zero is end of stream; an error such as a
  // reset counts as closed too.
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

std::optional<RawResponse> Request(int port, const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body) {
  RawConnection conn(port);
  if (!conn.connected()) return std::nullopt;
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the server to close after answering, so a body without a stated length ends promptly.
  req += "Connection: close\r\n\r\n" + body;
  if (!conn.Send(req)) return std::nullopt;
  auto answer = conn.Read(method == "HEAD");
  // A HEAD answer has no body to check against the API documents, so it is not recorded.
  if (answer && method != "HEAD") RecordAnswer(method, target, *answer);
  return answer;
}

}  // namespace orva::tests
