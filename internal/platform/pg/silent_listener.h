// SilentListener: for tests of connection deadlines, a TCP listener on the loopback interface
// that completes handshakes (through the backlog) but never answers, so a client's connection
// attempt succeeds and then waits forever for the server's first word.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/platform/file/file.h"

namespace orva::platform::pg {

class SilentListener {
 public:
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  [[nodiscard]] int port() const { return port_; }

 private:
  file::FileDescriptor fd_{::socket(AF_INET, SOCK_STREAM, 0)};
  int port_ = 0;
};

}  // namespace orva::platform::pg
