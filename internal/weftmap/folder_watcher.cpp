/*
 * Turns inotify events below a folder into debounced rebuilds or an update flag. On the source's
 * thread, Handle and AddTree pass paths to the callback from Watch, which filters them with
 * IsWatchedChange and records them in a WatchState. The loop in Watch looks at that state once per
 * poll interval and, when the last change is old enough, takes the whole set and either rebuilds
 * or calls NotifyOnly. The mutex covers only the hand-over, so events go on collecting during a
 * rebuild. The callback refers to the state on Watch's stack, so the source's thread has to be
 * joined before Watch returns.
 */
#include "weftmap/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/thread_annotations.h"
#include "weftmap/analyze.h"
#include "weftmap/console.h"
#include "weftmap/detect.h"
#include "weftmap/rebuild.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;

// A written file raises several of these events, which the set of paths in WatchState folds into
// one. IN_ONLYDIR makes adding a watch fail when the path is no longer a folder.
constexpr uint32_t kFileEventMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

template <size_t N>
bool WatcherInSuffixList(const std::array<std::string_view, N>& list, std::string_view suffix) {
  return std::find(list.begin(), list.end(), suffix) != list.end();
}

// Folders the watcher never looks into: their changes never count anyway.
bool SkippedWatchFolder(std::string_view name) { return name.empty() || name[0] == '.' || name == "weftmap-out"; }

// inotify over a folder tree. Folders created later are added as they
// appear, and files already inside them are reported, since they may have
// been written before the folder was watched.
class InotifySource final : public FileEventSource {
 public:
  // The whole tree is registered before the thread starts, so folders_ needs no lock: the thread's
  // start hands it over.
  static base::Result<std::unique_ptr<FileEventSource>> Start(const std::string& root, FileEventCallback callback) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return base::Error::New(fmt::format("inotify: {}", std::strerror(errno)));
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Error::New(fmt::format("eventfd: {}", std::strerror(err)));
    }
    // From here the source owns both descriptors, so the early return below closes them through
    // the destructor.
    std::unique_ptr<InotifySource> source(new InotifySource(fd, wake, std::move(callback)));
    if (base::Error err = source->AddTree(root, false)) return err;
    source->thread_ = std::jthread([s = source.get()] { s->Loop(); });
    return std::unique_ptr<FileEventSource>(std::move(source));
  }

  ~InotifySource() override {
    // The thread has to be gone before the descriptors close, since Loop polls and reads them.
    Stop();
    ::close(fd_);
    ::close(wake_);
  }

  // May be called more than once: after the first join the thread is no longer joinable and the
  // call returns. Loop never reads the eventfd, so the wake-up stays visible until the thread sees
  // it.
  void Stop() override {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }

 private:
  InotifySource(int fd, int wake, FileEventCallback callback) : fd_(fd), wake_(wake), callback_(std::move(callback)) {}

  // Watches folder and every folder below it; with report_files, reports
  // the files found on the way.
  base::Error AddTree(const std::string& folder, bool report_files) {
    // The watch is added before the folder is listed, so a file created in between shows up in the
    // listing, as an event, or both. For a folder already watched inotify returns the same
    // descriptor, so after a rename inside the tree the assignment below replaces the old path
    // with the new one.
    const int wd = inotify_add_watch(fd_, folder.c_str(), kFileEventMask);
    if (wd < 0) {
      // Only the first call from Start can pass this error on; the recursive calls drop their
      // results, so a subfolder that can't be watched doesn't stop the start.
      if (!report_files) return base::Error::New(fmt::format("inotify: {}: {}", folder, std::strerror(errno)));
      return {};  // a folder gone again, or the watch limit: the rest still works
    }
    folders_[wd] = folder;
    std::error_code ec;
    // The error_code forms don't throw: a folder that vanishes during the listing just ends the
    // loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      // is_directory follows links, hence the second test: linked folders are not entered, which
      // also keeps a link to a parent from recursing forever.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        if (!SkippedWatchFolder(name)) (void)AddTree(it->path().string(), report_files);
      } else if (report_files) {
        callback_(it->path().string());
      }
    }
    return {};
  }

  void Loop() {
    // Aligned for inotify_event because the events are read in place through a cast.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::array<pollfd, 2> fds = {{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}}};
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before reading, so a stop wins over events still queued.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) continue;
      // Lives for one read, so the two halves of a move are matched only when they arrive
      // together.
      std::unordered_set<uint32_t> moved_from;
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + off);
        // len counts the name with its padding: a 16-byte header and a name padded to 16 bytes put
        // the next event 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Handle(*event, moved_from);
      }
    }
  }

  void Handle(const inotify_event& event, std::unordered_set<uint32_t>& moved_from) {
    if (event.mask & IN_IGNORED) {
      // The kernel has dropped this watch, for instance because the folder was deleted, so its
      // descriptor must not lead to a path any more.
      folders_.erase(event.wd);
      return;
    }
    auto folder = folders_.find(event.wd);
    // Events without a name concern the watched folder itself, not a file in it.
    if (folder == folders_.end() || event.len == 0) return;
    const std::string name(event.name);
    const std::string path = folder->second + "/" + name;
    if (event.mask & IN_ISDIR) {
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !SkippedWatchFolder(name)) (void)AddTree(path, true);
      return;
    }
    // Both halves of a rename carry the same cookie. A file moved in from outside the tree has no
    // first half and is reported by its new path.
    if (event.mask & IN_MOVED_FROM) moved_from.insert(event.cookie);
    // A move within the tree counts once, by the path it had before.
    if ((event.mask & IN_MOVED_TO) && moved_from.contains(event.cookie)) return;
    callback_(path);
  }

  int fd_;
  int wake_;
  FileEventCallback callback_;
  std::unordered_map<int, std::string> folders_;  // the event thread's alone once it runs
  std::jthread thread_;
};

void WatchPrint(const WatchOptions& options, std::string_view line) {
  if (options.print) {
    options.print(line);
  } else {
    PrintLine(line);
  }
}

// What the event thread and the main loop share.
struct WatchState {
  std::mutex mu;
  bool pending VELMAR_GUARDED_BY(mu) = false;
  // Moved forward by each change that counts, so a steady stream of writes keeps postponing the
  // batch.
  std::chrono::steady_clock::time_point last_change VELMAR_GUARDED_BY(mu);
  std::set<std::string> changed VELMAR_GUARDED_BY(mu);
};

}  // namespace

FileEventSourceFactory InotifySourceFactory() { return InotifySource::Start; }

bool IsWatchedChange(std::string_view path, std::string_view root) {
  const std::string suffix = FileSuffix(path);
  if (suffix.empty()) return false;
  if (!WatcherInSuffixList(kCodeExtensions, suffix) && !WatcherInSuffixList(kDocExtensions, suffix) &&
      !WatcherInSuffixList(kPaperExtensions, suffix) && !WatcherInSuffixList(kImageExtensions, suffix)) {
    return false;
  }
  // Made relative so that folders above the root don't matter: with root /h/.cache/p, the file
  // /h/.cache/p/a.py is judged as a.py and counts.
  fs::path relative = fs::path(path).lexically_relative(fs::path(root));
  // A path outside the root is judged by all its components instead.
  if (relative.empty() || *relative.begin() == "..") relative = fs::path(path);
  for (const fs::path& part : relative) {
    const std::string text = part.string();
    if ((!text.empty() && text[0] == '.' && text != "." && text != "..") || text == "weftmap-out") return false;
  }
  return true;
}

bool HasNonCode(const std::set<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [](const std::string& p) { return !WatcherInSuffixList(kCodeExtensions, FileSuffix(p)); });
}

// The flag lies in weftmap-out, which the watcher skips, so writing it doesn't trigger another
// batch. If the folder can't be made, the write is not tried and the first error is the one shown.
void NotifyOnly(const std::string& folder, const std::function<void(std::string_view)>& print) {
  const fs::path out = fs::path(folder) / "weftmap-out";
  const std::string flag = (out / "needs_update").string();
  base::Error err = base::MkdirAll(out.string(), 0755);
  if (!err) err = base::WriteFileAtomic(flag, "1", 0644);
  if (err) PrintErrorLine(fmt::format("[weftmap watch] could not write {}: {}", flag, err.Message()));
  print("");
  print(fmt::format("[weftmap watch] New or changed files detected in {}", folder));
  print("[weftmap watch] Non-code files changed - semantic re-extraction requires LLM.");
  print("[weftmap watch] Run `velmar-weftmap update` to update the graph.");
  print(fmt::format("[weftmap watch] Flag written to {}", flag));
}

base::Error Watch(const std::string& folder, const base::Context& ctx, const WatchOptions& options) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  const std::string root = (ec ? fs::path(folder) : absolute.lexically_normal()).string();
  // Normalising keeps a trailing slash: "/p/src/" becomes "/p/src", while "/" stays whole.
  const std::string root_text = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;

  WatchState state;
  FileEventCallback on_event = [&state, root_text](const std::string& path) {
    if (!IsWatchedChange(path, root_text)) return;
    std::lock_guard lock(state.mu);
    state.last_change = std::chrono::steady_clock::now();
    state.pending = true;
    state.changed.insert(path);
  };
  const FileEventSourceFactory factory = options.source_factory ? options.source_factory : InotifySourceFactory();
  base::Result<std::unique_ptr<FileEventSource>> source = factory(root_text, on_event);
  if (!source.ok()) return base::Error::Wrap("file watcher unavailable", source.error());

  auto print = [&options](std::string_view line) { WatchPrint(options, line); };
  print(fmt::format("[weftmap watch] Watching {} - press Ctrl+C to stop", root_text));
  print("[weftmap watch] Code changes rebuild graph automatically. Doc/image changes require `velmar-weftmap update`.");
  print(fmt::format("[weftmap watch] Debounce: {}s", ShortestDecimal(options.debounce_seconds)));

  const auto debounce = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.debounce_seconds));
  // Changes still settling when the context ends are dropped without a rebuild.
  while (!ctx.WaitFor(options.poll_interval)) {
    std::set<std::string> batch;
    {
      std::lock_guard lock(state.mu);
      // With the default 3 s debounce and 500 ms poll, a batch is normally taken 3 to 3.5 s after
      // its last change.
      if (!state.pending || std::chrono::steady_clock::now() - state.last_change < debounce) continue;
      state.pending = false;
      // The swap leaves the shared set empty, so changes during the rebuild form the next batch.
      batch.swap(state.changed);
    }
    print("");
    print(fmt::format("[weftmap watch] {} file(s) changed", batch.size()));
    // One non-code file decides for the whole batch: a.py together with guide.md writes the flag
    // and rebuilds nothing.
    if (HasNonCode(batch)) {
      NotifyOnly(folder, print);
    } else if (options.rebuild) {
      options.rebuild(folder);
    } else {
      RebuildCode(folder);
    }
  }
  print("");
  print("[weftmap watch] Stopped.");
  (*source)->Stop();
  return {};
}

void CheckUpdate(const std::string& folder) {
  if (!base::FileExists((fs::path(folder) / "weftmap-out" / "needs_update").string())) return;
  PrintLine(fmt::format("[weftmap check-update] Pending non-code changes in {}.", folder));
  PrintLine("[weftmap check-update] Run `velmar-weftmap update` to apply semantic re-extraction.");
}

}  // namespace velmar::weftmap
