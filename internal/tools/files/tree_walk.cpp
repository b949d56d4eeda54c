#include "tools/files/tree_walk.h"

#include <algorithm>
#include <array>
#include <dirent.h>
#include <sys/stat.h>

#include "base/utf8.h"
#include "tools/files/paths.h"

namespace velmar::tools::detail {

namespace {

constexpr std::array<std::string_view, 17> kExcludedDirs = {
    ".git", ".svn", ".hg", "node_modules", "vendor", "__pycache__", ".venv", "venv", ".pytest_cache",
    "dist", "build", ".next", ".nuxt", ".idea", ".vscode", "reference", "weftmap-out",
};

struct Bad {};  // a malformed pattern

// One rune of a class bound, with its escape; throws Bad when malformed.
char32_t ClassRune(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') throw Bad{};
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) throw Bad{};
  }
  base::DecodedRune d = base::DecodeRune(chunk, 0);
  if (d.rune == base::kRuneError && d.size == 1) throw Bad{};
  chunk.remove_prefix(d.size);
  if (chunk.empty()) throw Bad{};
  return d.rune;
}

// Matches chunk (no unescaped "*") at the front of s; on success s is the
// rest. With check_form the whole chunk is parsed even after a mismatch, so
// that a malformed pattern is always noticed; without it (a pattern known to
// be well-formed) the first mismatch ends the work.
bool MatchChunk(std::string_view chunk, std::string_view& s, bool check_form) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    if (failed && !check_form) return false;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::DecodedRune d = base::DecodeRune(s, 0);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = ClassRune(chunk);
          char32_t hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            hi = ClassRune(chunk);
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s, 0).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) throw Bad{};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return !failed;
}

// Splits off the leading stars and the chunk up to the next unescaped "*"
// outside a class.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// check_form: see MatchChunk. ctx (may be null) is looked at before each
// retry of a star, the only loop whose length the name decides.
bool MatchElementOrThrow(std::string_view pattern, std::string_view name, bool check_form,
                         const base::Context* ctx) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest = name;
    if (MatchChunk(chunk, rest, check_form) && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool matched = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (ctx != nullptr && ctx->Done()) return false;
        std::string_view tail = name.substr(i + 1);
        if (MatchChunk(chunk, tail, check_form)) {
          if (pattern.empty() && !tail.empty()) continue;
          name = tail;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    if (!check_form) return false;
    // Not a match; the rest of the pattern must still be well-formed.
    while (!pattern.empty()) {
      ScanChunk(pattern, &star, &chunk);
      std::string_view empty;
      MatchChunk(chunk, empty, true);
    }
    return false;
  }
  return name.empty();
}

// Against an empty name every part of the pattern gets parsed.
bool IsWellFormedElement(std::string_view pattern) {
  try {
    MatchElementOrThrow(pattern, std::string_view(), true, nullptr);
    return true;
  } catch (const Bad&) {
    return false;
  }
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Visits the children of dir; false when the walk must stop.
bool WalkChildren(const base::Context& ctx, const WalkEntry& dir,
                  const std::function<WalkAction(const WalkEntry&)>& visit, base::Error* err) {
  DIR* d = ::opendir(dir.path.c_str());
  if (d == nullptr) return true;  // unreadable: passed over
  // The entry type comes with the folder listing on most file systems; only
  // DT_UNKNOWN costs an lstat.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n, e->d_type);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& [name, type] : names) {
    if (ctx.Done()) {
      *err = ctx.Err();
      return false;
    }
    WalkEntry entry;
    entry.path = dir.path == "/" ? "/" + name : dir.path + "/" + name;
    entry.rel = dir.rel == "." ? name : dir.rel + "/" + name;
    entry.name = std::move(name);
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(entry.path.c_str(), &st) != 0) continue;
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.is_link = S_ISLNK(st.st_mode);
      entry.is_regular = S_ISREG(st.st_mode);
    } else {
      entry.is_dir = type == DT_DIR;
      entry.is_link = type == DT_LNK;
      entry.is_regular = type == DT_REG;
    }
    WalkAction action = visit(entry);
    if (action == WalkAction::kStop) return false;
    // A visit that gave up half-way because the context ended (a long glob
    // match) must not pass for a finished one.
    if (ctx.Done()) {
      *err = ctx.Err();
      return false;
    }
    if (entry.is_dir && action != WalkAction::kSkipDir) {
      if (!WalkChildren(ctx, entry, visit, err)) return false;
    }
  }
  return true;
}

}  // namespace

int64_t EntryMtimeNanos(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool IsExcludedDir(std::string_view name) {
  return std::find(kExcludedDirs.begin(), kExcludedDirs.end(), name) != kExcludedDirs.end();
}

bool MatchElement(std::string_view pattern, std::string_view name) {
  return IsWellFormedElement(pattern) && MatchElementOrThrow(pattern, name, false, nullptr);
}

GlobMatcher::GlobMatcher(std::string_view pattern)
    : pattern_(pattern), literal_(pattern.find_first_of("*?") == std::string_view::npos) {
  if (literal_) return;
  for (std::string_view text : SplitSlash(pattern)) {
    Segment seg;
    seg.any_depth = text == "**";
    // "**/**" spans what one "**" spans.
    if (seg.any_depth && !segments_.empty() && segments_.back().any_depth) continue;
    seg.text = std::string(text);
    seg.plain = text.find_first_of("*?[\\") == std::string_view::npos;
    if (!seg.any_depth && !seg.plain && !IsWellFormedElement(text)) never_ = true;
    segments_.push_back(std::move(seg));
  }
}

bool GlobMatcher::Match(const base::Context& ctx, std::string_view rel_path) const {
  if (literal_) return pattern_ == rel_path;
  if (never_) return false;
  // The path positions the pattern so far can have reached, one pattern
  // segment at a time: segments x path elements element matches at most,
  // however many "**" there are.
  const std::vector<std::string_view> path = SplitSlash(rel_path);
  const size_t n = path.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  size_t first = 0;  // the lowest reached position; some position always is
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (ctx.Done()) return false;
    const Segment& seg = segments_[i];
    if (seg.any_depth) {
      if (i + 1 == segments_.size()) return true;  // whatever remains, also nothing
      std::fill(reach.begin() + static_cast<std::ptrdiff_t>(first), reach.end(), 1);
      continue;
    }
    std::fill(next.begin(), next.end(), 0);
    size_t next_first = n + 1;
    for (size_t k = first; k < n; ++k) {
      if (!reach[k]) continue;
      bool ok = seg.plain ? seg.text == path[k] : MatchElementOrThrow(seg.text, path[k], false, &ctx);
      if (ok) {
        next[k + 1] = 1;
        next_first = std::min(next_first, k + 1);
      }
    }
    if (next_first > n) return false;
    reach.swap(next);
    first = next_first;
  }
  return reach[n] != 0;
}

bool MatchGlob(std::string_view pattern, std::string_view rel_path) {
  return GlobMatcher(pattern).Match(base::Context(), rel_path);
}

base::Error WalkTree(const base::Context& ctx, const std::string& start,
                     const std::function<WalkAction(const WalkEntry&)>& visit) {
  if (ctx.Done()) return ctx.Err();
  WalkEntry root;
  root.path = start;
  root.rel = std::string(1, '.');  // not a literal: works around a false -Wrestrict of GCC 12
  root.name = BaseName(start);
  // The starting folder is the caller's choice, so a link to it is followed;
  // links below it are not.
  struct stat st;
  // Nothing there (a name with a zero byte names nothing): nothing found.
  if (start.find('\0') != std::string::npos || ::stat(start.c_str(), &st) != 0) return base::Error();
  root.is_dir = S_ISDIR(st.st_mode);
  root.is_regular = S_ISREG(st.st_mode);
  WalkAction action = visit(root);
  if (action != WalkAction::kStop && ctx.Done()) return ctx.Err();
  if (action != WalkAction::kContinue || !root.is_dir) return base::Error();
  base::Error err;
  WalkChildren(ctx, root, visit, &err);
  return err;
}

}  // namespace velmar::tools::detail
