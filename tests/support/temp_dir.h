// TempDir: a private directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace vyx::test {

// Reads a whole file; empty when it is missing.
std::string read_file(const std::string& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }  // native form
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file below the directory (binary, replacing it).
  void write(std::string_view name, std::string_view content) const;
  // Reads a whole file below the directory; empty when it is missing.
  std::string read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace vyx::test
