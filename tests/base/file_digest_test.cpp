#include "base/file_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "support/temp_dir.h"

namespace ludra {
namespace {

// A file's digest is its content's, across the read pieces' edges, and from an open file's start
// whatever its offset; a missing file names the path.
TEST(FileDigestTest, AFileHashesAsItsContent) {
  testing::TempDir dir;
  for (size_t size : {size_t{0}, size_t{3}, size_t{1} << 20, (size_t{3} << 20) + 7}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
    const std::string path = dir.file("f" + std::to_string(size));
    ASSERT_TRUE(fs::write_file(path, content, 0600));
    auto by_path = file_sha256(path);
    ASSERT_TRUE(by_path) << by_path.error();
    EXPECT_EQ(*by_path, crypto::sha256_hex(content)) << size;

    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    (void)::lseek(fd.get(), static_cast<off_t>(size / 2), SEEK_SET);
    auto by_fd = file_sha256(fd.get(), path);
    ASSERT_TRUE(by_fd) << by_fd.error();
    EXPECT_EQ(*by_fd, *by_path) << size;
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(size / 2));
  }
  auto missing = file_sha256(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(dir.file("nope")), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace ludra
