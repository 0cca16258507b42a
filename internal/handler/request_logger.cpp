#include "internal/handler/request_logger.h"

#include <chrono>

#include "internal/handler/context.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/encoding/random.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::handler {

namespace http = platform::http;
namespace json = platform::json;

namespace {

// A fresh identifier: 16 bytes of the cryptographic random source as 32 hexadecimal characters,
// or "" when the source fails. Each thread draws the bytes for 64 identifiers at a time: the
// source's per-call overhead (a fork check, which is a system call) was a seventh of the system
// calls of a cheap request.
std::string NewRequestID() {
  constexpr size_t kIDBytes = 16;
  constexpr size_t kBatch = 64 * kIDBytes;
  thread_local std::string pool;
  thread_local size_t used = kBatch;
  if (used == kBatch) {
    auto fresh = platform::encoding::RandomBytes(kBatch);
    if (!fresh.ok()) return std::string();
    pool = std::move(fresh).value();
    used = 0;
  }
  std::string id = platform::encoding::HexEncode(std::string_view(pool).substr(used, kIDBytes));
  used += kIDBytes;
  return id;
}

constexpr std::string_view kRequestIDHeader = "X-Request-ID";

}  // namespace

bool IsValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes) return false;
  for (const char c : id) {
    if (c < 0x21 || c > 0x7E) return false;  // char may be signed: bytes >= 0x80 are negative
  }
  return true;
}

std::string RequestIDOf(const http::Request& req) {
  if (auto id = GetContextValue(req, kRequestIDKey)) return std::string(*id);
  const std::string_view sent = req.Header(kRequestIDHeader);
  return IsValidRequestID(sent) ? std::string(sent) : std::string();
}

namespace {

// What the layer notes before the handler runs, for the line it writes after.
struct LogStart {
  std::string id;
  platform::timefmt::Time started;
  std::chrono::steady_clock::time_point t0;
};

// Gives the request its identifier and notes the start.
LogStart BeginRequest(http::Request& req) {
  std::string id(req.Header(kRequestIDHeader));
  if (!IsValidRequestID(id)) {
    // A failing random source leaves the identifier empty rather than failing the request.
    id = NewRequestID();
    req.headers().Set(kRequestIDHeader, id);
  }
  SetContextValue(req, kRequestIDKey, id);
  return {std::move(id), platform::timefmt::DefaultClock().Now(), std::chrono::steady_clock::now()};
}

void WriteLine(const http::Request& req, const LogStart& start) {
  const auto elapsed = std::chrono::steady_clock::now() - start.t0;
  json::Writer w;
  w.BeginObject()
      .Member("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
      .Member("level", "INFO")
      .Member("method", req.method())
      .Member("path", req.path())
      .Member("remote_ip", req.remote_ip())
      .Member("request_id", start.id)
      .Member("timestamp", platform::timefmt::FormatRFC3339Nano(start.started.UTC()))
      .EndObject();
  if (auto line = w.Finish(); line.ok()) platform::log::PrintBuffered(*line);
}

}  // namespace

http::Handler RequestLogger(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& resp) {
    const LogStart start = BeginRequest(req);
    next(req, resp);
    WriteLine(req, start);
  };
}

http::DeferredHandler DeferredRequestLogger(http::DeferredHandler next) {
  return [next = std::move(next)](http::Request& req, http::Response& resp, http::Done done) {
    LogStart start = BeginRequest(req);
    next(req, resp, [&req, start = std::move(start), done = std::move(done)] {
      WriteLine(req, start);
      done();
    });
  };
}

http::Layer RequestLoggerLayer() { return {RequestLogger, DeferredRequestLogger}; }

}  // namespace orva::handler
