// Response: the answer a handler builds, plus the helpers every program uses to fill one.
//
// A handler sets the status (default 200), headers and a body; the server writes it after the
// handler chain has returned. The body is either a buffered string, a shared immutable string
// (fixed pages, cached documents: handed out without a copy) or a region of a file, which the
// server streams without loading the file into memory (static files, downloads). The server
// adds "Date" and "Content-Length" unless the handler set them, and, when no "Content-Type" was
// set and the string body is not empty, a type sniffed from its first bytes
// ("text/html; charset=utf-8", "image/png", "text/plain; charset=utf-8",
// "application/octet-stream", ...). A HEAD request gets the same headers, including the
// Content-Length of the body, and no body.
//
// Not thread-safe; a Response belongs to its request's handler chain. Move-only: it may own a
// file descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/file/file.h"
#include "internal/platform/http/headers.h"

namespace orva::platform::http {

class Request;

// A byte range of an open file, owned by the Response (closed when it is destroyed).
struct FileRegion {
  file::FileDescriptor fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class Response {
 public:
  Response() = default;

  [[nodiscard]] int status() const { return status_; }
  void set_status(int status) { status_ = status; }

  [[nodiscard]] const Headers& headers() const { return headers_; }
  [[nodiscard]] Headers& headers() { return headers_; }
  void SetHeader(std::string_view name, std::string_view value) { headers_.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { headers_.Add(name, value); }
  [[nodiscard]] std::string_view Header(std::string_view name) const { return headers_.Get(name); }

  // String body. Write() appends; set_body() replaces. Either drops a file body.
  [[nodiscard]] const std::string& body() const { return shared_body_ ? *shared_body_ : body_; }
  void set_body(std::string body);
  void Write(std::string_view bytes);
  // Shared body: the bytes of `body` (not null), which must not change while the Response
  // holds them, without copying them. Replaces any body; a later Write() appends to a copy.
  void SetSharedBody(std::shared_ptr<const std::string> body);

  // File body: `length` bytes of the open descriptor `fd` from `offset`, which the Response now
  // owns. Replaces any string body.
  void SetFileBody(file::FileDescriptor fd, uint64_t offset, uint64_t length);
  [[nodiscard]] bool has_file_body() const { return file_.fd.valid(); }
  [[nodiscard]] const FileRegion& file_body() const { return file_; }
  // Length of whichever body is set.
  [[nodiscard]] uint64_t body_size() const;

  // Back to a fresh 200 with no headers and no body.
  void Reset();

 private:
  void CloseFile() { file_ = FileRegion{}; }

  int status_ = 200;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;  // when set, the body; body_ is then empty
  FileRegion file_;
};

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
[[nodiscard]] std::string_view StatusText(int status);

// Plain-text error: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the message followed by a line feed as the body.
// Drops any "Content-Length" set earlier.
void PlainTextError(Response& response, int status, std::string_view message);

// For an error of Request::ReadBody() (body_source.h): the status to answer, 413, 503 or 400;
// for 503 it also sets "Retry-After". The caller writes the body in its own error form.
[[nodiscard]] int PrepareBodyErrorAnswer(Response& response, const errors::Error& error);
// The same, answered as a PlainTextError with the error's text.
void PlainTextBodyError(Response& response, const errors::Error& error);

// JSON answer: status, "Content-Type: application/json" and the body as given (callers pass one
// compact document followed by a line feed). The second form hands out a shared document.
void WriteJSON(Response& response, int status, std::string body);
void WriteJSON(Response& response, int status, std::shared_ptr<const std::string> body);

// Redirect to `location` with `status` (301, 302, 303, 307, 308). A location without scheme and
// host is made absolute against the request path first (a relative one is resolved against the
// directory of the request path; dot segments are removed, a final "/" kept); non-ASCII bytes
// are percent-encoded. For GET and HEAD without a Content-Type already set, a short HTML body
// linking to the target is added, with "Content-Type: text/html; charset=utf-8".
void Redirect(const Request& request, Response& response, std::string_view location, int status);

}  // namespace orva::platform::http
