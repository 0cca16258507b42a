// A deliberately simple HTTP/1.1 client for black-box tests: it sends exactly the bytes it is
// given (so tests can send unclean paths, odd methods or HEAD) and parses one response.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orva::tests {

struct RawResponse {
  int status = 0;
  std::string status_line;
  // Header names in lower case; repeated headers keep every value.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of a header (name in any case), or "".
  [[nodiscard]] std::string Header(const std::string& name) const;
  [[nodiscard]] bool HasHeader(const std::string& name) const;
};

// One connection to 127.0.0.1:port; requests are sent one after the other (keep-alive).
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Sends raw bytes.
  bool Send(const std::string& bytes);
  // Reads one response; `head_request` means no body follows the headers.
  [[nodiscard]] std::optional<RawResponse> Read(
      bool head_request = false, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when the server has closed the connection (reads end of stream within `timeout`).
  [[nodiscard]] bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Sends one request on a new connection and reads the answer. `headers` are added after Host;
// a Content-Length is added when `body` is not empty.
[[nodiscard]] std::optional<RawResponse> Request(
    int port, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = {});

}  // namespace orva::tests
