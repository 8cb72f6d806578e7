// A temporary folder for a test, removed with everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace ludra::testing {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) as "<prefix>-XXXXXX". Throws when it cannot be made, so the test
  // fails before anything lands elsewhere.
  explicit TempDir(std::string_view prefix = "ludra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The real path, links resolved, so it matches paths that programs resolved themselves.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace ludra::testing
