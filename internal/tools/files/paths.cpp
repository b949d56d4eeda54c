/*
 * Turns path arguments into a uniform form and compares or resolves them. Most of the work is on
 * text alone, with CleanPath as the base: joining, relative paths and argument resolution pass
 * through it, so their results share one spelling. WorkingDir and RealPathLoose ask the system,
 * the latter following symbolic links one component at a time. No state is kept between calls, but
 * a relative argument depends on the working folder at the time of the call.
 */
#include "tools/files/paths.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "tools/tool_input.h"

namespace velmar::tools::detail {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it. With nothing left to remove, it is dropped under the
      // root and kept in a relative path: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty inputs give "", not the "." that CleanPath would return.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // An absolute second part does not replace the first: "/a" and "/b" give "/a/b".
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

base::Result<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  if (targ == base) return std::string(".");
  // A base of "." has no elements to climb out of, so it is treated as empty.
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return base::Error::New("Rel: can't make " + std::string(target_path) + " relative to " +
                            std::string(base_path));
  };
  if (base_rooted != targ_rooted) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Compares element by element, so "/ab" is not taken to be inside "/a". On leaving the loop,
    // b0 and t0 mark the first elements that differ.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // The name of the folder that a remaining ".." in the base stands for is unknown, so no way back
  // down can be written.
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  // One ".." for each base element left, then the rest of the target: from "/a/b" to "/a/c/d", "b"
  // and "c/d" remain, giving "../c/d".
  if (b0 != bl) {
    std::string out = "..";
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += "/..";
    }
    if (tl != t0) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Extension(std::string_view path) {
  // Scans from the end and stops at a slash, so a dot in a folder name does not count: "x.d/file"
  // gives "", "a.tar.gz" gives ".gz", and ".bashrc" is all extension.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// The slash is part of the test because a name such as "..a" stays inside the base. The path must
// be clean already: "a/../.." would not be noticed.
bool EscapesBase(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

base::Result<std::string> WorkingDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) {
      // Worded like the system call's own error: "getwd: <reason>".
      std::string text = base::ErrnoError("getwd", "", errno).Message();
      return base::Error::New("getwd:" + text.substr(text.find(':') + 1));
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> ResolveFilePath(std::string_view path) {
  if (path.empty()) return base::Error::Of(kErrPathRequired);
  if (path.front() == '/') return CleanPath(path);
  std::string cwd = VELMAR_TRY(WorkingDir());
  return JoinPath(cwd, path);
}

std::string RealPathLoose(std::string_view absolute_path) {
  // Components still to walk, in reverse order so the next one is at the back.
  std::vector<std::string> pending;
  auto push_path = [&pending](std::string_view p) {
    std::vector<std::string> elems;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) elems.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    pending.insert(pending.end(), elems.rbegin(), elems.rend());
  };
  push_path(absolute_path);
  std::string resolved = "/";
  int links = 0;
  bool missing = false;  // once a component is missing, the rest is lexical
  while (!pending.empty()) {
    std::string elem = std::move(pending.back());
    pending.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      // Links in resolved have been followed by now, so ".." goes to the parent of the link's
      // target, not of the link.
      resolved = CleanPath(resolved + "/..");
      continue;
    }
    std::string next = resolved == "/" ? "/" + elem : resolved + "/" + elem;
    if (missing) {
      resolved = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      missing = true;
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    // Bounds the work on links that lead in circles. The 41st link is kept as a plain name and the
    // rest is appended without looking.
    if (++links > 40) {
      resolved = std::move(next);
      missing = true;
      continue;
    }
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
    if (n < 0) {
      resolved = std::move(next);
      missing = true;
      continue;
    }
    std::string_view link(target.data(), static_cast<size_t>(n));
    // A relative target continues from the folder holding the link, so resolved is left alone.
    // With "/a/l" pointing to "../b", "/a/l/c" becomes "/b/c", since the target's elements are
    // handled before the pending "c".
    if (!link.empty() && link.front() == '/') resolved = "/";
    push_path(link);
  }
  return resolved;
}

}  // namespace velmar::tools::detail
