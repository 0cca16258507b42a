#include "internal/dist/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/platform/encoding/random.h"
#include "internal/platform/file/file.h"
#include "internal/platform/http/content_type.h"
#include "internal/platform/http/http_date.h"
#include "internal/platform/strings/ascii.h"

namespace orva::dist {

namespace http = platform::http;

namespace {

// Parts of a multi-range answer are assembled in memory; beyond this the whole file is sent.
constexpr uint64_t kMaxMultipartBytes = 8ull << 20;
constexpr size_t kMaxRanges = 64;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::unique_ptr<char, decltype(&std::free)> RealPath(const std::string& path) {
  return {::realpath(path.c_str(), nullptr), &std::free};
}

bool Inside(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

// Comma-separated list members of a header such as If-Match.
bool ListHasStar(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    if (Trim(header.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

bool ReadAt(int fd, uint64_t offset, uint64_t length, std::string& out) {
  size_t base = out.size();
  out.resize(base + length);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pread(fd, out.data() + base + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// What ServeFile knows of the file it answers with.
struct OpenFile {
  platform::file::FileDescriptor fd;
  uint64_t size = 0;
  std::time_t mtime = 0;
  bool has_mtime = false;  // no dates for a file stamped at (or before) the epoch
};

// How a step of ServeFile ends: no servable file (ServeFile returns false), the request answered,
// or on to the next step.
enum class Step { kNoFile, kAnswered, kGoOn };

// The real path of `file` when it is a regular file inside `root`, both resolved; null otherwise.
// A name holding NUL names no file: the system calls would see only the text before it while
// the content type came from the text after it.
std::unique_ptr<char, decltype(&std::free)> ResolveInside(const std::string& root,
                                                          const std::string& file) {
  std::unique_ptr<char, decltype(&std::free)> none(nullptr, &std::free);
  if (file.find('\0') != std::string::npos || root.find('\0') != std::string::npos) return none;
  auto real_root = RealPath(root);
  auto real_file = RealPath(file);
  if (!real_root || !real_file || !Inside(real_file.get(), real_root.get())) return none;
  struct stat st;
  if (::stat(real_file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return none;
  return real_file;
}

// An index page is served under its folder's name.
void RedirectToFolder(const http::Request& request, http::Response& response) {
  std::string location = "./";
  if (!request.raw_query().empty()) location += "?" + request.raw_query();
  response.SetHeader("Location", location);
  response.set_status(301);
}

// Opens the resolved file into `out`. A file that has gone or is no longer a regular one is no
// file; one that cannot be opened otherwise is answered with 403 or 500.
Step OpenRegular(const char* path, http::Response& response, OpenFile& out) {
  // O_NONBLOCK: a file swapped for a FIFO after the check must not hang the worker.
  platform::file::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return Step::kNoFile;
    if (errno == EACCES || errno == EPERM) {
      http::PlainTextError(response, 403, "403 Forbidden");
    } else {
      http::PlainTextError(response, 500, "500 Internal Server Error");
    }
    return Step::kAnswered;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Step::kNoFile;
  out.fd = std::move(fd);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = st.st_mtim.tv_sec;
  out.has_mtime = out.mtime > 0;
  return Step::kGoOn;
}

// Answers 412 or 304 when the request's preconditions say so. There is no entity tag: If-Match
// and If-None-Match only know "*".
bool AnsweredByPreconditions(const http::Request& request, http::Response& response,
                             const OpenFile& file, bool get_or_head) {
  std::string_view if_match = request.Header("If-Match");
  if (!if_match.empty()) {
    if (!ListHasStar(if_match)) {
      response.set_status(412);
      return true;
    }
  } else if (auto t = platform::http::ParseHTTPDate(request.Header("If-Unmodified-Since"));
             t && file.has_mtime) {
    if (file.mtime > *t) {
      response.set_status(412);
      return true;
    }
  }
  std::string_view if_none_match = request.Header("If-None-Match");
  bool not_modified = false;
  if (!if_none_match.empty()) {
    if (ListHasStar(if_none_match)) {
      if (!get_or_head) {
        response.set_status(412);
        return true;
      }
      not_modified = true;
    }
  } else if (get_or_head && file.has_mtime) {
    if (auto t = platform::http::ParseHTTPDate(request.Header("If-Modified-Since"));
        t && file.mtime <= *t) {
      not_modified = true;
    }
  }
  if (not_modified) response.set_status(304);
  return not_modified;
}

// The type by the name's extension, or else sniffed from the first bytes.
std::string_view ContentTypeOf(const std::string& name, const OpenFile& file) {
  std::string_view type = ContentTypeByExtension(name);
  if (!type.empty()) return type;
  std::string head;
  if (!ReadAt(file.fd.get(), 0, std::min<uint64_t>(file.size, 512), head)) head.clear();
  return platform::http::DetectContentType(head);
}

// The ranges asked for: none for other methods, nor when If-Range names another version (or an
// entity tag).
RangeParse RequestedRanges(const http::Request& request, const OpenFile& file, bool get_or_head) {
  std::string_view range_header = get_or_head ? request.Header("Range") : std::string_view();
  if (!range_header.empty()) {
    std::string_view if_range = request.Header("If-Range");
    if (!if_range.empty()) {
      auto t = platform::http::ParseHTTPDate(if_range);
      if (!t || !file.has_mtime || *t != file.mtime) range_header = {};
    }
  }
  return ParseRange(range_header, file.size);
}

// A multipart/byteranges answer, assembled in memory; false (nothing written) when the parts
// are too large for that.
bool AnsweredMultipart(http::Response& response, const OpenFile& file,
                       const std::vector<ByteRange>& ranges, std::string_view type) {
  uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.length;
  if (total > kMaxMultipartBytes) return false;
  auto random = platform::encoding::RandomHex(15);
  const std::string boundary = random.ok() ? *random : "3d6b6a416f9b5orva0dist0ranges";
  std::string body;
  for (const ByteRange& r : ranges) {
    body += body.empty() ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: " + ContentRange(r, file.size);
    body += "\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
    if (!ReadAt(file.fd.get(), r.start, r.length, body)) {
      http::PlainTextError(response, 500, "500 Internal Server Error");
      return true;
    }
  }
  body += "\r\n--" + boundary + "--\r\n";
  response.set_status(206);
  response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  response.set_body(std::move(body));
  return true;
}

// The content: 416, one range, several ranges, or the whole file.
void AnswerContent(http::Response& response, OpenFile file, const RangeParse& ranges,
                   std::string_view type) {
  if (ranges.outcome == RangeParse::Outcome::kUnsatisfiable) {
    response.SetHeader("Content-Range", "bytes */" + std::to_string(file.size));
    http::PlainTextError(response, 416, "invalid range: failed to overlap");
    return;
  }
  if (ranges.outcome == RangeParse::Outcome::kRanges && ranges.ranges.size() == 1) {
    const ByteRange& r = ranges.ranges.front();
    response.set_status(206);
    response.SetHeader("Content-Type", type);
    response.SetHeader("Content-Range", ContentRange(r, file.size));
    response.SetFileBody(std::move(file.fd), r.start, r.length);
    return;
  }
  if (ranges.outcome == RangeParse::Outcome::kRanges &&
      AnsweredMultipart(response, file, ranges.ranges, type)) {
    return;
  }
  response.set_status(200);
  response.SetHeader("Content-Type", type);
  response.SetFileBody(std::move(file.fd), 0, file.size);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view file_name) {
  size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = platform::strings::AsciiLower(file_name.substr(dot));
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".sig", "application/pgp-signature"},
      {".asc", "application/pgp-signature"},
  };
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return "";
}

RangeParse ParseRange(std::string_view header, uint64_t size) {
  RangeParse result;
  if (header.empty()) return result;
  constexpr std::string_view kUnit = "bytes=";
  // Other units are not ours to interpret: the whole file.
  if (header.substr(0, kUnit.size()) != kUnit) return result;
  std::string_view rest = header.substr(kUnit.size());
  bool any_spec = false;
  uint64_t total = 0;
  auto unsatisfiable = [&] {
    result.outcome = RangeParse::Outcome::kUnsatisfiable;
    result.ranges.clear();
    return result;
  };
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = Trim(rest.substr(0, comma));
    if (!spec.empty()) {
      any_spec = true;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return unsatisfiable();
      std::string_view first = Trim(spec.substr(0, dash));
      std::string_view last = Trim(spec.substr(dash + 1));
      ByteRange r;
      bool satisfiable = true;
      if (first.empty()) {
        // Suffix range: the last N bytes.
        uint64_t n;
        if (!ParseUint(last, &n)) return unsatisfiable();
        if (n == 0 || size == 0) {
          satisfiable = false;
        } else {
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
        }
      } else {
        uint64_t start;
        if (!ParseUint(first, &start)) return unsatisfiable();
        uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          if (!ParseUint(last, &end) || end < start) return unsatisfiable();
          if (size > 0 && end >= size) end = size - 1;
        }
        if (start >= size) {
          satisfiable = false;
        } else {
          r.start = start;
          r.length = end - start + 1;
        }
      }
      if (satisfiable) {
        result.ranges.push_back(r);
        total += r.length;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any_spec) return unsatisfiable();
  if (result.ranges.empty()) return unsatisfiable();
  if (total > size || result.ranges.size() > kMaxRanges) {
    // Overlapping or absurdly fragmented ranges: the whole file costs less.
    result.ranges.clear();
    return result;
  }
  result.outcome = RangeParse::Outcome::kRanges;
  return result;
}

bool ServeFile(const http::Request& request, http::Response& response, const std::string& root,
               const std::string& file) {
  auto real_file = ResolveInside(root, file);
  if (!real_file) return false;
  if (std::string_view(request.path()).ends_with("/index.html")) {
    RedirectToFolder(request, response);
    return true;
  }
  OpenFile open;
  if (const Step opened = OpenRegular(real_file.get(), response, open); opened != Step::kGoOn) {
    return opened == Step::kAnswered;
  }
  const std::string& method = request.method();
  const bool get_or_head = method == "GET" || method == "HEAD";
  if (open.has_mtime) {
    response.SetHeader("Last-Modified", platform::http::FormatHTTPDate(open.mtime));
  }
  if (AnsweredByPreconditions(request, response, open, get_or_head)) return true;
  const std::string_view type = ContentTypeOf(file, open);
  response.SetHeader("Accept-Ranges", "bytes");
  const RangeParse ranges = RequestedRanges(request, open, get_or_head);
  AnswerContent(response, std::move(open), ranges, type);
  return true;
}

}  // namespace orva::dist
