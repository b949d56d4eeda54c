/*
 * Serves regular files from one root folder over HTTP. Open resolves the root to a real path,
 * Lookup turns a raw request path into an opened ResolvedFile, and Serve answers a request from
 * that result. Containment is checked in two stages: the decoded name is refused if it has odd
 * segments, then the symlink-free path must lie under root_. Serve works from the size and time
 * taken when the file was opened, and deals with date preconditions before byte ranges. Lookup
 * failures share one error, so a caller cannot tell a refused path from an absent file.
 */
#include "httpserver/static_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace velmar::httpserver {

namespace {

// ext must be lowercase and keep its dot, because lookups compare it exactly with a lowercased
// extension.
struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// What the web user interface and the graph files need, in the forms
// browsers and the daemon's clients expect.
constexpr std::array<ExtensionType, 24> kExtensionTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
}};

// Changes only A to Z, so bytes of UTF-8 names pass through untouched and the locale plays no
// part.
std::string LowerASCIICopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "/a/b" decoded and checked: every refusal is std::nullopt.
std::optional<std::string> CleanStaticName(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  const std::string lower = LowerASCIICopy(raw_path);
  // Checked before decoding, since a decoded %2f would look like a real separator and change how
  // the name splits into segments. The lowercase copy makes %2F match too.
  for (std::string_view bad : {"%2f", "%5c", "%00"}) {
    if (lower.find(bad) != std::string::npos) return std::nullopt;
  }
  base::Result<std::string> decoded = PercentDecode(raw_path.substr(1));
  if (!decoded.ok()) return std::nullopt;
  const std::string& name = *decoded;
  if (name.empty()) return std::nullopt;
  // A NUL would cut the name short once it reaches the C file calls.
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view seg =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty segments are refused as well as dot segments, so "/a//b" and "/a/" both fail, the
    // latter because its last segment is empty.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return name;
}

// Both arguments must already be resolved paths. The slash test stops a sibling from matching on
// prefix alone: with root "/srv/www", "/srv/www/a" passes and "/srv/www2/a" does not.
bool InsideRoot(const std::string& root, const std::string& real) {
  return real == root ||
         (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
}

// Given a null buffer, realpath allocates the result, so it is copied and then freed here. Paths
// that do not exist give std::nullopt.
std::optional<std::string> RealPathOf(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// ParseByteRange fills its out argument only for kOne; kWhole means the range is ignored and the
// full file is sent.
enum class RangeOutcome { kWhole, kOne, kUnsatisfiable, kInvalid };

bool ParseDecimal(std::string_view s, uint64_t& out) {
  // Nineteen digits always fit in uint64_t, so the loop needs no overflow check. Longer input is
  // refused even if it is just leading zeros.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

std::string_view TrimStaticSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a comma-separated list and clips each range to the file. For size 1000, "bytes=-200" gives
// start 800 and length 200, and "bytes=900-2000" gives start 900 and length 100. Empty list items
// are skipped.
RangeOutcome ParseByteRange(std::string_view header, uint64_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeOutcome::kInvalid;
  std::string_view specs = header.substr(kPrefix.size());
  std::vector<ByteRange> ranges;
  bool any_overlap = false;
  while (true) {
    size_t comma = specs.find(',');
    std::string_view spec = TrimStaticSpace(specs.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      std::string_view first = TrimStaticSpace(spec.substr(0, dash));
      std::string_view last = TrimStaticSpace(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        uint64_t suffix = 0;
        if (!ParseDecimal(last, suffix)) return RangeOutcome::kInvalid;
        // A suffix of zero bytes selects nothing, so it is dropped like a range beyond the end
        // rather than treated as malformed.
        if (suffix == 0) {
          if (comma == std::string_view::npos) break;
          specs = specs.substr(comma + 1);
          continue;
        }
        if (suffix > size) suffix = size;
        r.start = size - suffix;
        r.length = suffix;
      } else {
        uint64_t a = 0;
        if (!ParseDecimal(first, a)) return RangeOutcome::kInvalid;
        if (a >= size) {
          if (comma == std::string_view::npos) break;
          specs = specs.substr(comma + 1);
          continue;  // does not overlap
        }
        r.start = a;
        if (last.empty()) {
          r.length = size - a;
        } else {
          uint64_t b = 0;
          if (!ParseDecimal(last, b) || b < a) return RangeOutcome::kInvalid;
          // Both ends are inclusive, hence the clip to size - 1 and the + 1 in the length. The
          // earlier a >= size test ensures size is not zero here.
          if (b >= size) b = size - 1;
          r.length = b - a + 1;
        }
      }
      any_overlap = true;
      ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    specs = specs.substr(comma + 1);
  }
  if (!any_overlap) return RangeOutcome::kUnsatisfiable;
  // Several usable ranges would need a multipart reply; the whole file is sent instead. Ranges
  // that were dropped do not count, so one survivor still gives kOne.
  if (ranges.size() > 1) return RangeOutcome::kWhole;
  out = ranges.front();
  return RangeOutcome::kOne;
}

// Headers are set before WriteHeader, and Set replaces the file's Content-Type that Serve may have
// stored already.
void WriteStaticError(ResponseWriter& rw, int status, std::string_view message) {
  rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
  rw.Header().Set("X-Content-Type-Options", "nosniff");
  rw.WriteHeader(status);
  rw.Write(message);
  rw.Write("\n");
}

}  // namespace

// The folder part is cut off first, so a dot in "/v1.2/readme" is not taken for an extension. Only
// the last dot counts: "app.min.JS" is looked up as ".js".
std::string ContentTypeForName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = LowerASCIICopy(base.substr(dot));
  for (const ExtensionType& e : kExtensionTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "application/octet-stream";
}

base::Result<std::unique_ptr<FileServer>> FileServer::Open(const std::string& folder) {
  std::optional<std::string> real = RealPathOf(folder);
  if (!real) return base::Error::New("httpserver: static folder " + folder + " cannot be resolved");
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New("httpserver: static folder " + folder + " is not a folder");
  }
  while (real->size() > 1 && real->back() == '/') real->pop_back();
  return std::unique_ptr<FileServer>(new FileServer(*real));
}

// Resolves symlinks before the containment check, so a link leading out of the root is refused. A
// folder stands for its index.html.
base::Result<ResolvedFile> FileServer::OpenInside(const std::string& candidate, bool allow_folder) const {
  std::optional<std::string> real = RealPathOf(candidate);
  if (!real || !InsideRoot(root_, *real)) return base::Error::Of(kErrFileNotFound);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW also leads here if the last component has become a symlink since it was resolved.
  if (fd < 0) return base::Error::Of(kErrFileNotFound);
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  // Asking the descriptor rather than the path makes type, size and time describe the very file
  // that was opened.
  if (::fstat(fd, &st) != 0) return base::Error::Of(kErrFileNotFound);
  if (S_ISDIR(st.st_mode)) {
    if (!allow_folder) return base::Error::Of(kErrFileNotFound);
    // The index goes through the same resolving and root check, as it may itself be a symlink.
    // Passing false ends the recursion after one step, even if index.html is a folder.
    return OpenInside(*real + "/index.html", false);
  }
  if (!S_ISREG(st.st_mode)) return base::Error::Of(kErrFileNotFound);
  ResolvedFile out;
  out.file = std::move(file);
  out.real_path = *real;
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified_unix = static_cast<int64_t>(st.st_mtim.tv_sec);
  return out;
}

base::Result<ResolvedFile> FileServer::Lookup(std::string_view raw_path) const {
  // The root needs its own case because CleanStaticName refuses an empty name.
  if (raw_path == "/") return OpenInside(root_, true);
  std::optional<std::string> name = CleanStaticName(raw_path);
  if (!name) return base::Error::Of(kErrFileNotFound);
  return OpenInside(root_ + "/" + *name, true);
}

void FileServer::Serve(const Request& req, ResponseWriter& rw, const ResolvedFile& file) const {
  Headers& h = rw.Header();
  const std::string last_modified = FormatHTTPDate(file.modified_unix);
  // Preconditions, as browsers and caches use them.
  if (std::optional<int64_t> ius = ParseHTTPDate(req.Header().Get("If-Unmodified-Since"));
      ius && file.modified_unix > *ius && req.Header().Get("If-Match").empty()) {
    rw.WriteHeader(412);
    return;
  }
  // If-None-Match switches off the date test, just as If-Match does above. Times are compared in
  // whole seconds, and an equal time counts as unmodified.
  if ((req.Method() == "GET" || req.Method() == "HEAD") && req.Header().Get("If-None-Match").empty()) {
    if (std::optional<int64_t> ims = ParseHTTPDate(req.Header().Get("If-Modified-Since"));
        ims && file.modified_unix <= *ims) {
      h.Set("Last-Modified", last_modified);
      rw.WriteHeader(304);
      return;
    }
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Last-Modified", last_modified);
  // A type set beforehand is kept. Otherwise it comes from the resolved path, so a folder request
  // gets the type of its index.html.
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeForName(file.real_path));

  uint64_t offset = 0;
  uint64_t length = file.size;
  std::string_view range = req.Header().Get("Range");
  std::string_view if_range = req.Header().Get("If-Range");
  // If-Range must equal the Last-Modified text exactly; with any other value the range is ignored
  // and the full file goes out.
  if (!range.empty() && (if_range.empty() || if_range == last_modified)) {
    ByteRange r;
    switch (ParseByteRange(range, file.size, r)) {
      case RangeOutcome::kWhole:
        break;
      case RangeOutcome::kOne:
        offset = r.start;
        length = r.length;
        // The last position is inclusive: start 900 and length 100 of 1000 bytes give "bytes
        // 900-999/1000".
        h.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                                   std::to_string(file.size));
        rw.WriteHeader(206);
        break;
      case RangeOutcome::kUnsatisfiable:
        h.Set("Content-Range", "bytes */" + std::to_string(file.size));
        WriteStaticError(rw, 416, "invalid range: failed to overlap");
        return;
      case RangeOutcome::kInvalid:
        WriteStaticError(rw, 416, "invalid range");
        return;
    }
  }
  rw.SendFile(file.file, offset, length);
}

}  // namespace velmar::httpserver
