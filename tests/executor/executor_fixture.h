// A temporary folder tree for the executor's tests, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace ludra::executor::testing {

class TempTree {
 public:
  // The real path, so expectations match paths whose links the tools resolved.
  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_.file(rel); }

  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A file of size bytes that takes no room on disk.
  void Sparse(const std::string& rel, uintmax_t size) const {
    Write(rel, "");
    std::filesystem::resize_file(Path(rel), size);
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(Path(rel), ec));
  }

 private:
  ludra::testing::TempDir dir_{"ludra-exec"};
};

}  // namespace ludra::executor::testing
