// http_bench_server: serves a fixed small JSON body at GET /v1/info for load tests (wrk).
//
//   http_bench_server [port] [--pool]
//
// By default the route is registered as non-blocking (runs on the I/O threads); --pool sends it
// through the worker pool to measure the handoff.
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace http = orva::platform::http;

int main(int argc, char** argv) {
  uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 18080;
  bool pool = argc > 2 && std::string(argv[2]) == "--pool";
  static const std::string kBody =
      "{\"api_version\":\"v1\",\"registry_name\":\"orva-local\",\"registry_version\":\"0.3\","
      "\"supported_features\":[\"issue\",\"query\",\"batch-refresh\",\"revoke\",\"identity\","
      "\"identity-revocations\"]}\n";
  http::Router router;
  router.Handle("GET /v1/info",
                [](http::Request&, http::Response& resp) { http::WriteJSON(resp, 200, kBody); }, {},
                {.non_blocking = !pool});
  http::Server server({.host = "127.0.0.1", .port = port}, router);
  if (auto st = server.Listen(); !st.ok())
    orva::platform::log::Fatal("[FATAL] " + st.error().message());
  orva::platform::log::Printf("[INFO] listening on 127.0.0.1:{} ({})", server.port(),
                              pool ? "worker pool" : "inline");
  (void)server.Serve();
  return 0;
}
