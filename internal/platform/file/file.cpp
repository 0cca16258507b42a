/*
 * Wraps POSIX open, fstat and read so that failures come back as errors naming the operation and
 * path. The descriptor is held by an owning object, so each return from ReadFile closes it.
 */
#include "internal/platform/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orva::platform::file {

namespace {

// The caller passes errno by value, so the string building here cannot overwrite it first.
errors::Error SystemError(std::string_view op, const std::string& path, int err) {
  return errors::Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marking the object empty makes a second reset harmless; otherwise it could close a reused
  // descriptor number.
  fd_ = -1;
}

errors::Result<FileDescriptor> Open(const std::string& path, int flags) {
  // c_str() would end at the NUL, and open would act on a different, shorter path.
  if (path.find('\0') != std::string::npos) return SystemError("open", path, ENOENT);
  FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return fd;
}

errors::Result<int64_t> Size(const FileDescriptor& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

errors::Result<std::string> ReadFile(const std::string& path) {
  ORVA_ASSIGN_OR_RETURN(FileDescriptor fd, Open(path, O_RDONLY));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    // Zero means end of file; a short read does not, so the loop goes on after one.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace orva::platform::file
