// The folder watcher behind `watch`, and the pending-update check behind
// `check-update`.
//
// The watcher follows a folder tree (folders are watched as they appear),
// keeps the changes that matter - files with a watched suffix, outside dot
// folders and weftmap-out - and once they have settled for the debounce
// time either rebuilds the graph (only code changed) or writes the flag
// <folder>/weftmap-out/needs_update (documents or images changed, which
// need a full update).
//
// Threads: the file-event source reports from a thread of its own; the
// pending flag, the time of the last change and the changed paths are shared
// with the main loop under one mutex. Rebuilds and notices run on the
// thread that called Watch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmar::weftmap {

// A running source of file events; stopping it joins its thread.
class FileEventSource {
 public:
  virtual ~FileEventSource() = default;
  virtual void Stop() = 0;
};
// Called with the path of every created, changed, moved (the old path) or
// deleted file below the root, from the source's own thread.
using FileEventCallback = std::function<void(const std::string& path)>;
// Starts watching root recursively. The default is inotify.
using FileEventSourceFactory =
    std::function<base::Result<std::unique_ptr<FileEventSource>>(const std::string& root, FileEventCallback)>;
FileEventSourceFactory InotifySourceFactory();

// Whether a reported path counts: a watched suffix (code, document, paper,
// image), no component beginning with "." and none named "weftmap-out",
// relative to root.
bool IsWatchedChange(std::string_view path, std::string_view root);
// Whether any path has a suffix outside the code suffixes.
bool HasNonCode(const std::set<std::string>& paths);

struct WatchOptions {
  double debounce_seconds = 3.0;
  std::chrono::milliseconds poll_interval{500};
  FileEventSourceFactory source_factory;                 // empty: inotify
  std::function<void(const std::string& folder)> rebuild;  // empty: RebuildCode with defaults
  std::function<void(std::string_view line)> print;       // empty: standard output
};

// Watches until ctx ends (the command's interrupt), then prints "Stopped.",
// stops the source and waits for it. Fails at once, before anything is watched,
// with "file watcher unavailable: <cause>" when the source cannot start.
base::Error Watch(const std::string& folder, const base::Context& ctx, const WatchOptions& options = {});

// Writes the flag and prints the notice for non-code changes.
void NotifyOnly(const std::string& folder, const std::function<void(std::string_view)>& print);

// Prints the two pending lines when <folder>/weftmap-out/needs_update
// exists, nothing otherwise.
void CheckUpdate(const std::string& folder);

}  // namespace velmar::weftmap
