// Static file serving for the distribution site: one regular file under a web root, answered
// with the common HTTP rules.
//
//  - Content type from the file name's extension, else sniffed from the first 512 bytes.
//  - "Last-Modified" from the modification time; If-Match / If-Unmodified-Since (412) and
//    If-None-Match / If-Modified-Since (304 for GET and HEAD) are honoured against it.
//  - Byte ranges for GET and HEAD: one range gives 206 with "Content-Range"; several give 206
//    multipart/byteranges (when the parts together are small enough to assemble in memory,
//    otherwise the whole file); an unsatisfiable or malformed byte range set gives 416 with
//    "Content-Range: bytes */SIZE". "If-Range" with a date limits ranges to an unchanged file.
//  - The body is a region of the open file (Response::SetFileBody); it is never read into
//    memory, except for the parts of a multi-range answer. HEAD gets the headers only.
//  - A request path ending in "/index.html" is redirected (301) to "./".
//  - Nothing outside the web root is served: the file's real path (symbolic links resolved)
//    must lie inside the root's real path. Directories and special files are never served.
//
// Pure functions of their inputs and the file system; thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace orva::dist {

// Answers `request` with the file `file`, which must lie inside `root`. Returns false, with
// `response` untouched, when there is no servable file there (missing, a directory, not a
// regular file, or outside the root); the caller then answers otherwise.
[[nodiscard]] bool ServeFile(const platform::http::Request& request,
                             platform::http::Response& response, const std::string& root,
                             const std::string& file);

// The content type for a file name's extension (case-insensitive), or "" when unknown.
[[nodiscard]] std::string_view ContentTypeByExtension(std::string_view file_name);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
struct RangeParse {
  enum class Outcome { kWhole, kRanges, kUnsatisfiable };
  Outcome outcome = Outcome::kWhole;
  std::vector<ByteRange> ranges;
};
// Interprets a "Range" header against a file of `size` bytes. kWhole: no header, another unit,
// or ranges the whole file would serve better (more bytes than the file, or too many parts).
[[nodiscard]] RangeParse ParseRange(std::string_view header, uint64_t size);

}  // namespace orva::dist
