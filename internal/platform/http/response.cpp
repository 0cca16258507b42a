#include "internal/platform/http/response.h"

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

void Response::SetFileBody(file::FileDescriptor fd, uint64_t offset, uint64_t length) {
  body_.clear();
  shared_body_.reset();
  file_ = FileRegion{std::move(fd), offset, length};
}

uint64_t Response::body_size() const { return has_file_body() ? file_.length : body().size(); }

void Response::Reset() {
  CloseFile();
  status_ = 200;
  headers_.clear();
  body_.clear();
  shared_body_.reset();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void PlainTextError(Response& response, int status, std::string_view message) {
  response.headers().Del("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.set_status(status);
  std::string body(message);
  body.push_back('\n');
  response.set_body(std::move(body));
}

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

void Redirect(const Request& request, Response& response, std::string_view location, int status) {
  std::string url(location);
  if (!HasSchemeOrHost(url)) {
    std::string old_path = request.path().empty() ? "/" : request.path();
    if (url.empty() || url.front() != '/') {
      url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    }
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (!IsCleanPath(url)) url = CleanPath(url);
    url += query;
  }
  const bool had_content_type = response.headers().Has("Content-Type");
  response.SetHeader("Location", HexEscapeNonASCII(url));
  response.set_status(status);
  const std::string& method = request.method();
  if (!had_content_type && (method == "GET" || method == "HEAD")) {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (!had_content_type && method == "GET") {
    const std::string_view text = StatusText(status);
    std::string body;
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
