// The request logger's identifier: what the client sent when it is a short printable token,
// otherwise a fresh one, and the same value in the header, the context, RequestIDOf and the
// log line.
#include "internal/handler/request_logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/handler/context.h"
#include "internal/platform/log/log.h"

namespace orva::handler {
namespace {

namespace http = platform::http;
namespace log = platform::log;

// Sends requests through the logger with a probe as the next handler and compares the identifier
// the probe reads in three ways with the one in the captured log line. RunLogger redirects the
// process log to a local list for the length of one request. The cases walk the limits of
// IsValidRequestID, a request with no header at all, and RequestIDOf with no logger in front.
struct Seen {
  std::string header;
  std::string context;
  std::string of;
};

// Runs one request carrying `sent` (nullptr: no header) through the logger; returns what the
// next handler saw and the log line.
std::pair<Seen, std::string> RunLogger(const std::string* sent) {
  http::Headers headers;
  // An empty string still adds a header, so "sent but empty" and "not sent" are different cases.
  if (sent != nullptr) headers.Add("X-Request-ID", *sent);
  auto req = http::Request::New("GET", "/v1/info", headers);
  EXPECT_TRUE(req.ok());
  Seen seen;
  const http::Handler h = RequestLogger([&seen](http::Request& r, http::Response&) {
    seen.header = std::string(r.Header("X-Request-ID"));
    // The marker keeps a value that was never set apart from an empty identifier.
    seen.context = std::string(GetContextValue(r, kRequestIDKey).value_or("<unset>"));
    seen.of = RequestIDOf(r);
  });
  std::vector<std::string> lines;
  log::SetSinkForTesting([&lines](std::string_view line) { lines.emplace_back(line); });
  http::Response resp;
  h(*req, resp);
  // Lines are buffered, so without the flush the list could still be empty when it is checked. The
  // sink refers to the local list and has to be removed before the function returns.
  log::Flush();
  log::SetSinkForTesting({});
  EXPECT_EQ(lines.size(), 1u);
  return {seen, lines.empty() ? std::string() : lines.front()};
}

TEST(RequestLoggerTest, KeepsValidIdentifiersAndReplacesTheRest) {
  struct Case {
    const char* name;
    std::string sent;
    bool kept;
  };
  // The length limit is tested on both sides, 128 kept and 129 replaced. The NUL case passes its
  // length of 5, since the string would otherwise end at "req" and count as valid; its literal is
  // split so that the digit 1 does not become part of the octal escape.
  const Case cases[] = {
      {"uuid", "123e4567-e89b-12d3-a456-426614174000", true},
      {"every printable character", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true},
      {"one character", "x", true},
      {"128 characters", std::string(128, 'a'), true},
      {"129 characters", std::string(129, 'a'), false},
      {"one mebibyte", std::string(1 << 20, 'a'), false},
      {"empty", "", false},
      {"not UTF-8", "abc\xff\xfe", false},
      {"UTF-8 outside ASCII", "caf\xc3\xa9", false},
      {"space inside", "req 1", false},
      {"tab", "req\t1", false},
      {"NUL",
       std::string("req\0"
                   "1",
                   5),
       false},
      {"control character", "req\x01", false},
      {"DEL", "req\x7f", false},
  };
  const std::regex fresh("[0-9a-f]{32}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidRequestID(c.sent), c.kept);
    const auto [seen, line] = RunLogger(&c.sent);
    if (c.kept) {
      EXPECT_EQ(seen.header, c.sent);
    } else {
      // The cut keeps a failure readable: the mebibyte case would otherwise print its whole
      // header.
      EXPECT_TRUE(std::regex_match(seen.header, fresh)) << seen.header.substr(0, 200);
    }
    // Every reader sees the one identifier that is logged.
    EXPECT_EQ(seen.context, seen.header);
    EXPECT_EQ(seen.of, seen.header);
    // The log line holds these characters in escaped form, so a search for the raw identifier
    // would miss it. Only the case with all kinds of printable characters is skipped here.
    if (c.kept && c.sent.find_first_of("\"\\<>&") != std::string::npos) continue;  // escaped
    EXPECT_NE(line.find("\"request_id\":\"" + seen.header + "\""), std::string::npos) << line;
  }
}

TEST(RequestLoggerTest, AbsentIdentifierIsMadeFreshPerRequest) {
  const auto [first, line] = RunLogger(nullptr);
  const auto [second, unused] = RunLogger(nullptr);
  EXPECT_TRUE(std::regex_match(first.header, std::regex("[0-9a-f]{32}"))) << first.header;
  // Both runs share a thread and so its pool of random bytes; different values show that each
  // identifier takes bytes of its own.
  EXPECT_NE(first.header, second.header);
  EXPECT_EQ(first.of, first.header);
  EXPECT_NE(line.find("\"request_id\":\"" + first.header + "\""), std::string::npos) << line;
}

TEST(RequestIDOfTest, WithoutTheLoggerOnlyAValidHeaderCounts) {
  struct Case {
    const char* name;
    std::string sent;
    std::string want;
  };
  // An invalid header gives an empty string, not a fresh identifier: RequestIDOf reads but does
  // not generate.
  const Case cases[] = {
      {"valid", "abc-1", "abc-1"},
      {"not UTF-8", "abc\xff\xfe", ""},
      {"too long", std::string(129, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    headers.Add("X-Request-ID", c.sent);
    auto req = http::Request::New("GET", "/", headers);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(RequestIDOf(*req), c.want);
  }
}

}  // namespace
}  // namespace orva::handler
