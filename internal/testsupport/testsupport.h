// Helpers shared by the packages' tests: temporary folders and (see
// database.h) a private database per test binary.
#pragma once

#include <cstddef>
#include <string>

namespace velmar::testsupport {

// A path inside the source tree (fixtures), from VELMAR_SOURCE_DIR, which the
// test registration sets; compile-time paths are not used because the
// compiler cache rewrites them relative to the build folder.
std::string SourcePath(const std::string& relative);

// Threads of this process now (entries of /proc/self/task), for tests that
// check nothing is left running.
size_t ProcessThreadCount();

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

// Collects what is written to this process's standard error while it lives
// (through a file, so a large write never blocks on a pipe).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Restores standard error and returns what was written.
  std::string Take();

 private:
  void Restore();
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace velmar::testsupport
