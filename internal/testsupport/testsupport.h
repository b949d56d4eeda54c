// Helpers shared by the packages' tests: temporary folders and (see
// database.h) a private database per test binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmar::testsupport {

// A path inside the source tree (fixtures), from VELMAR_SOURCE_DIR, which the
// test registration sets; compile-time paths are not used because the
// compiler cache rewrites them relative to the build folder.
std::string SourcePath(const std::string& relative);

// Threads of this process now (entries of /proc/self/task), for tests that
// check nothing is left running.
size_t ProcessThreadCount();

// Waits until `done()` holds, asking it again every few milliseconds; the
// wait for a state where no latch or event can be had (a file appearing, a
// count in another thread or process, a row in the database). `hang_bound`
// ends only a hang (20 s and more: CI may have two busy cores), never a
// measure of speed. The failure names `what` (what was awaited) and the
// bound, so use it as ASSERT_TRUE(WaitUntil(..., 20s, "the child's pid file")).
::testing::AssertionResult WaitUntil(const std::function<bool()>& done, std::chrono::seconds hang_bound,
                                     std::string_view what);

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
