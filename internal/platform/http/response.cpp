/*
 * Fills a response in one of three body forms (own string, shared string, file region) and builds
 * the common answers on top: plain-text errors, JSON and redirects. Each body setter clears the
 * other forms first, so at most one is in effect, and body_size and body() rely on that. The
 * helpers go through these setters and change only the headers they need, so other headers set
 * earlier stay in the answer.
 */
#include "internal/platform/http/response.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "internal/platform/http/body_source.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/url_path.h"

namespace orva::platform::http {

void Response::set_body(std::string body) {
  CloseFile();
  shared_body_.reset();
  body_ = std::move(body);
}

void Response::Write(std::string_view bytes) {
  CloseFile();
  // The shared string may have other holders, so its bytes are copied into the own string before
  // appending. This copy happens once; later writes append directly.
  if (shared_body_) {
    body_.assign(*shared_body_);
    shared_body_.reset();
  }
  body_.append(bytes);
}

void Response::SetSharedBody(std::shared_ptr<const std::string> body) {
  CloseFile();
  body_.clear();
  shared_body_ = std::move(body);
}

// Assigning the region also drops the one held before, so no separate CloseFile is needed.
void Response::SetFileBody(file::FileDescriptor fd, uint64_t offset, uint64_t length) {
  body_.clear();
  shared_body_.reset();
  file_ = FileRegion{std::move(fd), offset, length};
}

// A valid descriptor decides which form counts; its length is the one the caller gave, not checked
// against the file here.
uint64_t Response::body_size() const { return has_file_body() ? file_.length : body().size(); }

void Response::Reset() {
  CloseFile();
  status_ = 200;
  headers_.clear();
  body_.clear();
  shared_body_.reset();
}

// The reason phrase of each status the servers answer with, in ascending order of status.
constexpr std::pair<int, std::string_view> kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};
// StatusText searches by halving and would miss entries in an unsorted table, so a misplaced row
// stops the build.
static_assert(std::is_sorted(std::begin(kStatusTexts), std::end(kStatusTexts)));

std::string_view StatusText(int status) {
  const auto* it = std::lower_bound(std::begin(kStatusTexts), std::end(kStatusTexts), status,
                                    [](const auto& entry, int s) { return entry.first < s; });
  // lower_bound stops at the first status not below the wanted one: 418 lands on 422 and gives "",
  // while 599 runs off the end, which must be tested before the entry is read.
  return it != std::end(kStatusTexts) && it->first == status ? it->second : std::string_view();
}

void PlainTextError(Response& response, int status, std::string_view message) {
  // An earlier length would describe the body that is being replaced.
  response.headers().Del("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.set_status(status);
  // The message is copied before the old body goes, so it may be a view into that body.
  std::string body(message);
  body.push_back('\n');
  response.set_body(std::move(body));
}

// Too large gives 413, a timeout 408, busy 503, and other errors 400. Only the busy case touches
// the response, to tell the client when to try again.
int PrepareBodyErrorAnswer(Response& response, const errors::Error& error) {
  if (errors::Is(error, ErrBodyTooLarge)) return 413;
  if (errors::Is(error, ErrBodyTimeout)) return 408;
  if (errors::Is(error, ErrBodyBusy)) {
    response.SetHeader("Retry-After", std::to_string(kBodyBusyRetryAfterSeconds));
    return 503;
  }
  return 400;
}

void PlainTextBodyError(Response& response, const errors::Error& error) {
  // The status argument is evaluated before PlainTextError runs, so "Retry-After" is already set
  // by then; it survives because PlainTextError deletes only "Content-Length".
  PlainTextError(response, PrepareBodyErrorAnswer(response, error), error.message());
}

void WriteJSON(Response& response, int status, std::string body) {
  response.SetHeader("Content-Type", "application/json");
  response.set_status(status);
  response.set_body(std::move(body));
}

void WriteJSON(Response& response, int status, std::shared_ptr<const std::string> body) {
  response.SetHeader("Content-Type", "application/json");
  response.set_status(status);
  response.SetSharedBody(std::move(body));
}

namespace {

bool HasSchemeOrHost(std::string_view url) {
  if (url.substr(0, 2) == "//") return true;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

// Each byte from 0x80 up becomes three characters: the bytes C3 A9 turn into "%C3%A9". '%' itself
// is left alone, so escapes already present are not escaped twice. Unsigned char matters, as a
// signed one would be negative for these bytes.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Quotes are escaped as well as markup because the result goes inside a quoted href attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// With request path "/docs/a/b" and location "../c?x=1", the directory "/docs/a/" is put in front,
// "?x=1" is set aside, "/docs/a/../c" is cleaned to "/docs/c", and the query returns to give
// "/docs/c?x=1". A location with a scheme or host skips all of this.
void Redirect(const Request& request, Response& response, std::string_view location, int status) {
  std::string url(location);
  if (!HasSchemeOrHost(url)) {
    std::string old_path = request.path().empty() ? "/" : request.path();
    if (url.empty() || url.front() != '/') {
      url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is cut off before cleaning so that dots and slashes inside it, as in
    // "/a?next=../b", stay as they are.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (!IsCleanPath(url)) url = CleanPath(url);
    url += query;
  }
  // Recorded before the header is set below; asking again later would find this function's own
  // "Content-Type" and skip the body.
  const bool had_content_type = response.headers().Has("Content-Type");
  response.SetHeader("Location", HexEscapeNonASCII(url));
  response.set_status(status);
  const std::string& method = request.method();
  if (!had_content_type && (method == "GET" || method == "HEAD")) {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  // HEAD gets the type but no link body; in the other cases a body set earlier is left in place.
  if (!had_content_type && method == "GET") {
    const std::string_view text = StatusText(status);
    std::string body;
    // The fixed markup takes 9 + 2 + 7 = 18 characters, so 20 covers it; escaping may still make
    // the string grow.
    body.reserve(url.size() + text.size() + 20);
    body += "<a href=\"";
    body += HTMLEscape(url);
    body += "\">";
    body += text;
    body += "</a>.\n\n";
    response.set_body(std::move(body));
  }
}

}  // namespace orva::platform::http
