// Files: an owned file descriptor and whole-file reads.
//
// FileDescriptor owns one POSIX descriptor and closes it when destroyed, so no error branch has
// to remember to; release() hands the descriptor on (say to a response body that sends it).
// Open() and ReadFile() report failures as "open <path>: <reason>", "stat <path>: <reason>" or
// "read <path>: <reason>", with the system's text for the reason.
//
// Thread-safety: a FileDescriptor belongs to one owner at a time; the functions are reentrant.
#pragma once

#include <string>
#include <utility>

#include "internal/platform/errors/result.h"

namespace orva::platform::file {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (O_CLOEXEC is always added). A path holding NUL names no file.
[[nodiscard]] errors::Result<FileDescriptor> Open(const std::string& path, int flags);

// The size of the open file, from fstat.
[[nodiscard]] errors::Result<int64_t> Size(const FileDescriptor& fd, const std::string& path);

// The whole content of the file at `path`.
[[nodiscard]] errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace orva::platform::file
