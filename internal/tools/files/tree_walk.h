// Walking a folder tree for the search tools, and the glob matching they
// share. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::tools::detail {

// Noise folders neither search enters, at any depth below the start.
bool IsExcludedDir(std::string_view name);

// Shell-style match of one path element: "*", "?", "[...]" (with "^"
// negation and ranges), "\" escapes. A malformed pattern never matches.
bool MatchElement(std::string_view pattern, std::string_view name);

// A relative "/" path against a glob in which "**" spans any number of
// elements; a pattern without "*" and "?" must equal the path.
bool MatchGlob(std::string_view pattern, std::string_view rel_path);

// MatchGlob with the pattern prepared once for a whole walk. A path costs at
// most (pattern segments) x (path elements) element matches, whatever the
// number of "**"; a malformed element makes the pattern match nothing.
// Immutable once built; safe from any thread.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);
  // False as well once ctx has ended, which is looked at as the match goes.
  bool Match(const base::Context& ctx, std::string_view rel_path) const;

 private:
  struct Segment {
    std::string text;
    bool any_depth = false;  // "**"
    bool plain = false;      // no wildcard, class or escape: compared as it is
  };
  std::string pattern_;
  bool literal_ = false;  // no "*" and no "?": the path must equal the pattern
  bool never_ = false;    // a malformed element
  std::vector<Segment> segments_;
};

struct WalkEntry {
  std::string path;      // start joined with rel
  std::string rel;       // relative to the start, "/" separated ("." for the start)
  std::string name;      // last element
  bool is_dir = false;   // a real folder; links are never followed
  bool is_link = false;  // a symbolic link (the start excepted)
  bool is_regular = false;  // a regular file (a link never is; look where it leads)
};

// Modification time of the entry itself (a link's own), in nanoseconds since
// 1970; 0 when it cannot be read.
int64_t EntryMtimeNanos(const std::string& path);

enum class WalkAction { kContinue, kSkipDir, kStop };

// Visits the start (followed when it is a link) and everything below it
// depth-first, names in byte order. Unreadable entries are passed over. Stops with the context's error
// when it ends, also during the last visit; kStop ends the walk quietly.
base::Error WalkTree(const base::Context& ctx, const std::string& start,
                     const std::function<WalkAction(const WalkEntry&)>& visit);

}  // namespace velmar::tools::detail
