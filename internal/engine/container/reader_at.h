// ReaderAt: a random-access byte source — one operation that reads at an offset and does not
// depend on a shared position, so one source can serve concurrent readers.
//
// ReadAt fills up to `buffer.size()` bytes from `offset` and returns how many arrived together
// with an error or nothing. Whenever fewer bytes than asked arrive, the error is set (the end of
// the source included: ErrEndOfSource); an error may also come with a full count.
//
// Implementations here: MemoryReaderAt (a view of bytes the caller keeps alive) and
// FileReaderAt (an open file, read with pread; owns its descriptor). A database blob or any
// other store implements the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/file/file.h"

namespace orva::engine::container {

// The source ends before the requested range does.
inline const platform::errors::Error ErrEndOfSource = platform::errors::Error::New("EOF");
// A negative offset was asked for.
inline const platform::errors::Error ErrNegativeOffset =
    platform::errors::Error::New("negative offset");

struct ReadAtResult {
  size_t n = 0;
  std::optional<platform::errors::Error> error;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  [[nodiscard]] virtual ReadAtResult ReadAt(std::span<char> buffer, int64_t offset) const = 0;
};

// Reads from bytes held by the caller, which must outlive the reader.
class MemoryReaderAt final : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] ReadAtResult ReadAt(std::span<char> buffer, int64_t offset) const override;

 private:
  std::string_view bytes_;
};

// Reads from a file opened read-only. Thread-safe (pread has no shared position).
class FileReaderAt final : public ReaderAt {
 public:
  // Opens `path`; errors read like "open PATH: No such file or directory".
  [[nodiscard]] static platform::errors::Result<std::unique_ptr<FileReaderAt>> Open(
      const std::string& path);
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;

  [[nodiscard]] ReadAtResult ReadAt(std::span<char> buffer, int64_t offset) const override;
  // The file's size when it was opened.
  [[nodiscard]] int64_t size() const { return size_; }

 private:
  FileReaderAt(platform::file::FileDescriptor fd, int64_t size) : fd_(std::move(fd)), size_(size) {}
  platform::file::FileDescriptor fd_;
  int64_t size_;
};

}  // namespace orva::engine::container
