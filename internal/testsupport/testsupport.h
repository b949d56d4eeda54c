// Helpers shared by the packages' tests: temporary folders and (see
// database.h) a private database per test binary.
#pragma once

#include <string>

namespace velmar::testsupport {

// A fresh folder under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace velmar::testsupport
