/*
 * Exercises the path filter alone, Watch in-process on real temporary folders, and the built
 * program stopped by SIGINT. WatchRun carries most in-process checks: it runs Watch on a second
 * thread and replaces rebuilding and printing with a counter and a list of lines. Its constructor
 * waits for the last start line, which Watch prints after the source has started, so files written
 * afterwards fall under the watch. Expected results are awaited with a long limit, while absence
 * is checked by sleeping well past the debounce.
 */
#include "weftmap/folder_watcher.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "testsupport/testsupport.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WatcherTouch(const std::string& path, const std::string& text = "x = 1\n") {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is written out and closed when the statement ends.
  std::ofstream(path, std::ios::binary) << text;
}

// A watch on its own thread with a short debounce, recording its lines and
// the rebuilds it asks for.
class WatchRun {
 public:
  explicit WatchRun(const std::string& folder, FileEventSourceFactory factory = {}) : stop_(base::WithCancel({})) {
    WatchOptions options;
    options.debounce_seconds = 0.4;
    options.poll_interval = 50ms;
    options.source_factory = std::move(factory);
    options.rebuild = [this](const std::string&) { ++rebuilds_; };
    // Called on the watch thread while the test reads the lines, hence the lock.
    options.print = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    // The lambda keeps this, so a WatchRun must stay where it was built. The thread starts in the
    // constructor's body, when all members already exist.
    thread_ = std::thread([this, folder, options] { result_ = Watch(folder, stop_.ctx, options); });
    EXPECT_TRUE(testsupport::WaitUntil([this] { return Has("[weftmap watch] Debounce: 0.4s"); }, 20s,
                                       "the watcher's start line"));
  }
  ~WatchRun() { Stop(); }

  // Safe to repeat, which matters because the destructor calls it again after a test has done so.
  void Stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Returns a copy, so the caller can look through it without the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int rebuilds() const { return rebuilds_.load(); }
  // Read it only after Stop: the watch thread assigns it without a lock, and the join is what
  // makes it visible.
  const base::Error& result() const { return result_; }

 private:
  base::CancellableContext stop_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> rebuilds_{0};
  base::Error result_;
  std::thread thread_;
};

TEST(FolderWatcher, WhichChangesCount) {
  struct Case {
    std::string path;
    bool counts;
  };
  // b.TS covers an upper-case suffix, Makefile a name without one, and x/weftmap-out shows that
  // the output folder is skipped at any depth.
  const std::vector<Case> cases = {
      {"/r/a.py", true},          {"/r/sub/b.TS", true},       {"/r/notes.md", true},
      {"/r/pic.png", true},       {"/r/paper.pdf", true},      {"/r/data.json", false},
      {"/r/conf.yaml", false},    {"/r/Makefile", false},      {"/r/.hidden/a.py", false},
      {"/r/.a.py", false},        {"/r/weftmap-out/a.py", false}, {"/r/x/weftmap-out/a.md", false},
      {"/r/report.docx", false},  {"/r/clip.mp4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWatchedChange(c.path, "/r"), c.counts) << c.path;
  EXPECT_FALSE(HasNonCode({"/r/a.py", "/r/b.go"}));
  EXPECT_TRUE(HasNonCode({"/r/a.py", "/r/b.md"}));
}

// The files are written well within one debounce period, and each event restarts it, so a single
// batch is expected.
TEST(FolderWatcherConcurrency, TenCodeFilesGiveOneRebuild) {
  testsupport::TempDir dir;
  WatchRun run(dir.path());
  for (int i = 0; i < 10; ++i) WatcherTouch(dir.Join("pkg/m" + std::to_string(i) + ".py"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return run.rebuilds() == 1; }, 20s, "one rebuild"));
  // Twice the debounce, long enough for a wrongly split second batch to show itself.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(run.rebuilds(), 1);
  // Each file raises several events, so the count of 10 also shows that paths are counted, not
  // events.
  EXPECT_TRUE(run.Has("[weftmap watch] 10 file(s) changed"));
  EXPECT_FALSE(fs::exists(dir.Join("weftmap-out/needs_update")));
  run.Stop();
  EXPECT_TRUE(run.result().ok());
  EXPECT_EQ(run.Lines().back(), "[weftmap watch] Stopped.");
}

TEST(FolderWatcherConcurrency, DocumentChangesWriteTheFlag) {
  testsupport::TempDir dir;
  WatchRun run(dir.path());
  WatcherTouch(dir.Join("a.py"));
  WatcherTouch(dir.Join("guide.md"), "# Guide\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(dir.Join("weftmap-out/needs_update")); }, 20s,
                                     "the needs_update flag"));
  EXPECT_EQ(*base::ReadFile(dir.Join("weftmap-out/needs_update")), "1");
  // The flag exists on disk before its line is printed, so the line needs a wait of its own. The
  // lines checked after it were printed earlier and need none.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return run.Has("[weftmap watch] Flag written to " + dir.Join("weftmap-out/needs_update")); }, 20s,
      "the flag's line"));
  EXPECT_TRUE(run.Has("[weftmap watch] 2 file(s) changed"));
  EXPECT_TRUE(run.Has("[weftmap watch] Non-code files changed - semantic re-extraction requires LLM."));
  EXPECT_EQ(run.rebuilds(), 0);
}

TEST(FolderWatcherConcurrency, IgnoredPathsAndNewFolders) {
  testsupport::TempDir dir;
  WatchRun run(dir.path());
  WatcherTouch(dir.Join("weftmap-out/graph.py"));
  WatcherTouch(dir.Join(".git/hooks/x.py"));
  WatcherTouch(dir.Join("settings.json"), "{}");
  WatcherTouch(dir.Join("ci.yaml"), "a: 1\n");
  // Three debounce periods: had any of the four files counted, a rebuild would have been asked for
  // by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(run.rebuilds(), 0);
  // A folder made after the start is watched too, and a file written into it
  // at once is not lost.
  WatcherTouch(dir.Join("new/deeper/late.go"), "package x\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return run.rebuilds() == 1; }, 20s, "one rebuild"));
  // late.go may be found both by the listing of the new folder and by its own events, yet it
  // counts once.
  EXPECT_TRUE(run.Has("[weftmap watch] 1 file(s) changed"));
}

TEST(FolderWatcher, UnavailableSourceFailsBeforeWatching) {
  testsupport::TempDir dir;
  WatchOptions options;
  std::vector<std::string> lines;
  options.print = [&](std::string_view line) { lines.emplace_back(line); };
  options.source_factory = [](const std::string&, FileEventCallback) -> base::Result<std::unique_ptr<FileEventSource>> {
    return base::Error::New("inotify: too many open files");
  };
  base::Error err = Watch(dir.path(), base::Context::Background(), options);
  EXPECT_EQ(err.Message(), "file watcher unavailable: inotify: too many open files");
  // No line at all shows that the source is started before the "Watching" line is printed.
  EXPECT_TRUE(lines.empty());
}

TEST(FolderWatcherConcurrency, ProgramStopsOnInterrupt) {
  testsupport::TempDir dir;
  base::ProcessOptions options;
  options.argv = {WEFTMAP_BINARY, "watch", dir.path()};
  options.stdin_mode = base::StdioMode::kNull;
  options.stderr_mode = base::StdioMode::kNull;
  base::Result<std::unique_ptr<base::Process>> child = base::Process::Spawn(options);
  ASSERT_TRUE(child.ok());
  base::Result<std::string> first = (*child)->ReadStdoutLine();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "[weftmap watch] Watching " + dir.path() + " - press Ctrl+C to stop");
  // Takes the other two start lines, so that what is read after the interrupt is only the closing
  // output.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*child)->ReadStdoutLine().ok());
  (*child)->KillGroup(SIGINT);
  std::vector<std::string> rest;
  // Reads until the child's output ends, so an extra line would fail the comparison below.
  for (base::Result<std::string> line = (*child)->ReadStdoutLine(); line.ok(); line = (*child)->ReadStdoutLine()) {
    rest.push_back(*line);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"", "[weftmap watch] Stopped."}));
  base::Result<base::ExitStatus> status = (*child)->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->exit_code, 0);
}

}  // namespace
}  // namespace velmar::weftmap
