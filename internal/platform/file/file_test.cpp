/*
 * Checks file reading, its error texts and descriptor ownership against the real file system. The
 * first test works in a directory named after its process id, so concurrent runs stay apart. The
 * second uses /dev/null and needs no fixture.
 */
#include "internal/platform/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orva::platform::file {
namespace {

namespace fs = std::filesystem;

TEST(FileTest, ReadsWholeFilesAndNamesTheFailure) {
  const fs::path dir = fs::temp_directory_path() / ("orva_file_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "data.bin").string();
  std::string content(200 * 1024, 'x');  // more than one read
  content[7] = '\0';
  // The temporary stream is destroyed at the end of this statement, so its bytes are flushed
  // before ReadFile opens the path.
  std::ofstream(path, std::ios::binary) << content;

  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, content);

  struct Case {
    std::string path, message;
  };
  // The second path holds a NUL: cut there, it would name data.bin and open. A directory can be
  // opened read-only, so its failure comes from the read stage.
  const Case cases[] = {
      {(dir / "missing").string(),
       "open " + (dir / "missing").string() + ": No such file or directory"},
      {path + std::string(1, '\0') + ".html",
       "open " + path + std::string(1, '\0') + ".html: No such file or directory"},
      {dir.string(), "read " + dir.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto failed = ReadFile(c.path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.message);
  }
  fs::remove_all(dir);
}

TEST(FileTest, DescriptorIsClosedOnceAndCanBeHandedOn) {
  auto fd = Open("/dev/null", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  const int raw = fd->get();
  EXPECT_EQ(*Size(*fd, "/dev/null"), 0);
  FileDescriptor moved = std::move(*fd);
  EXPECT_FALSE(fd->valid());
  EXPECT_EQ(moved.get(), raw);
  {
    FileDescriptor scoped = std::move(moved);
  }
  // fcntl fails on a closed number. Nothing may open a file in between, or raw could be in use
  // again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when its owner went away";
  auto again = Open("/dev/null", O_RDONLY);
  ASSERT_TRUE(again.ok());
  const int kept = again->release();
  EXPECT_FALSE(again->valid());
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "released: still open";
  ::close(kept);
}

}  // namespace
}  // namespace orva::platform::file
