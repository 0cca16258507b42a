/*
 * Serves positioned reads from memory and from an open file under one contract: a count below the
 * request comes with an error. Open gets the descriptor and then the size before it builds the
 * reader. Neither ReadAt changes its object, so calls may come in any order.
 */
#include "internal/engine/container/reader_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orva::engine::container {

using platform::errors::Error;
using platform::errors::Result;

ReadAtResult MemoryReaderAt::ReadAt(std::span<char> buffer, int64_t offset) const {
  if (offset < 0) return {0, ErrNegativeOffset};
  // This test must precede the subtraction below, which would wrap around for an offset past the
  // end.
  if (static_cast<uint64_t>(offset) >= bytes_.size()) {
    return {0, buffer.empty() ? std::nullopt : std::optional<Error>(ErrEndOfSource)};
  }
  const size_t n = std::min(buffer.size(), bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(buffer.data(), bytes_.data() + offset, n);
  if (n < buffer.size()) return {n, ErrEndOfSource};
  return {n, std::nullopt};
}

Result<std::unique_ptr<FileReaderAt>> FileReaderAt::Open(const std::string& path) {
  ORVA_ASSIGN_OR_RETURN(platform::file::FileDescriptor fd, platform::file::Open(path, O_RDONLY));
  ORVA_ASSIGN_OR_RETURN(int64_t size, platform::file::Size(fd, path));
  return std::unique_ptr<FileReaderAt>(new FileReaderAt(std::move(fd), size));
}

ReadAtResult FileReaderAt::ReadAt(std::span<char> buffer, int64_t offset) const {
  if (offset < 0) return {0, ErrNegativeOffset};
  size_t done = 0;
  while (done < buffer.size()) {
    // pread may deliver less than asked, so each round continues after the bytes already read:
    // with 3 of 10 done, it asks for 7 at offset + 3.
    const ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::New(std::string("read: ") + std::strerror(errno))};
    }
    if (n == 0) return {done, ErrEndOfSource};
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

}  // namespace orva::engine::container
