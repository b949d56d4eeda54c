#include "testsupport/testsupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/files.h"

namespace velmar::testsupport {

std::string SourcePath(const std::string& relative) {
  const char* root = std::getenv("VELMAR_SOURCE_DIR");
  if (root != nullptr && *root != '\0') return std::string(root) + "/" + relative;
#ifdef VELMAR_SOURCE_ROOT
  if (std::filesystem::exists(std::filesystem::path(VELMAR_SOURCE_ROOT) / relative)) {
    return std::string(VELMAR_SOURCE_ROOT) + "/" + relative;
  }
#endif
  // Run by hand from a build folder: look upwards for the source tree.
  std::filesystem::path dir = std::filesystem::current_path();
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / relative)) return (dir / relative).string();
    if (dir == dir.parent_path()) break;
  }
  std::fprintf(stderr, "%s not found: set VELMAR_SOURCE_DIR or run through ctest\n", relative.c_str());
  std::abort();
}

::testing::AssertionResult WaitUntil(const std::function<bool()>& done, std::chrono::seconds hang_bound,
                                     std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + hang_bound;
  // From 1 ms up to 20 ms: a state that comes at once is seen at once, and a
  // slow one (a database query, a file read) is not asked a thousand times.
  std::chrono::milliseconds pause(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // A last look: the state may have come while this thread slept.
      if (done()) break;
      return ::testing::AssertionFailure()
             << "waited " << hang_bound.count() << " s for " << what << ", which never came";
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmar-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

size_t ProcessThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

StderrCapture::StderrCapture() : path_(dir_.Join("stderr")) {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { Restore(); }

std::string StderrCapture::Take() {
  Restore();
  return base::ReadFile(path_).value_or("");
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace velmar::testsupport
