/*
 * Serves the page's two update commands, with RunUpdateCommand choosing between them by name.
 * FetchUpdate asks the local daemon first, then reads the release feed, and leaves a newer release
 * in the PendingUpdate shared by both commands. InstallUpdate takes that offer out again and works
 * in a fixed order: check the signed comment, download, check the file's signature, extract, swap
 * the folders, restart. Each step relies on the one before it, so nothing is extracted before the
 * signature check and nothing is swapped before the extracted tree has been checked. Until the
 * restart is tried, cleanup rests on StagingFolder; after that, SwapBack undoes the exchange.
 */
#include "desktop/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "desktop/app_config.h"
#include "desktop/local_http.h"
#include "desktop/updater_archive.h"
#include "desktop/updater_http.h"
#include "desktop/updater_verify.h"

namespace velmar::desktop {

namespace {

constexpr std::string_view kUpdaterUnconfigured = "updater_unconfigured";
constexpr std::string_view kNoPendingUpdate = "no_pending_update";
// Caps the number of entries in one archive, beside the byte limit InstallUpdate derives from
// max_bytes, because many tiny or empty entries would hardly count in bytes.
constexpr size_t kMaxExtractEntries = 20000;

NativeOutcome UpdateFailure(std::string text) { return NativeOutcome{false, std::move(text)}; }
NativeOutcome UpdateResult(std::string json) { return NativeOutcome{true, std::move(json)}; }

std::string TrimSpace(std::string_view s) {
  // A fixed ASCII set, so the result does not depend on the locale. FetchUpdate relies on the trim
  // to treat a key of nothing but blanks as no key at all.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// ---- Preflight -------------------------------------------------------------

struct PreflightAnswer {
  uint16_t status = 0;
  std::string body;
};

// The status word of the first line, read as the daemon wrote it.
std::optional<uint16_t> PreflightStatus(std::string_view answer) {
  // Without a newline, find gives npos and substr then takes the whole answer as the first line.
  std::string_view first = answer.substr(0, answer.find('\n'));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  std::string_view words[2];
  // Splits off the first two words only: "HTTP/1.1 204 No Content" gives "HTTP/1.1" and "204". A
  // line with fewer words leaves an empty view, which is refused below.
  for (auto& word : words) {
    while (i < first.size() && space(first[i])) ++i;
    size_t start = i;
    while (i < first.size() && !space(first[i])) ++i;
    word = first.substr(start, i - start);
  }
  std::string_view code = words[1];
  // One leading plus sign is accepted, so "+204" reads as 204; a plus alone leaves nothing and is
  // refused.
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so v is at most 655359 here and the 32-bit value cannot wrap.
    // "65536" is refused at its last digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<PreflightAnswer> RunPreflight(const std::string& addr, const std::string& token, const std::string& path,
                                            std::chrono::milliseconds phase) {
  // Each wait gets the phase time-out; the whole exchange at most three.
  LocalHttpLimits limits{phase, phase * 3, kMaxLocalResponse};
  std::optional<std::string> answer = Exchange(addr, BuildGetRequest(addr, path, token), limits);
  // Text from the body can go on to the page as an error code, so an answer that is not valid
  // UTF-8 counts as no answer.
  if (!answer || !base::ValidUTF8(*answer)) return std::nullopt;
  std::optional<uint16_t> status = PreflightStatus(*answer);
  if (!status) return std::nullopt;
  PreflightAnswer out;
  out.status = *status;
  // The body starts after the blank line that ends the headers, four bytes past the match. Without
  // that line the body stays empty and the status alone decides.
  size_t end = answer->find("\r\n\r\n");
  if (end != std::string::npos) out.body = answer->substr(end + 4);
  return out;
}

// ---- Feed ------------------------------------------------------------------

struct FeedOutcome {
  std::optional<UpdateInfo> update;
  std::string error;  // the text after "update feed: "
};

// Reads the manifest step by step and stops at the first problem. The version is compared before
// the platform entry is looked at, so a manifest that is not newer counts as "no update" even when
// it has no entry for this target.
FeedOutcome ReadFeed(const UpdaterConfig& config, const std::string& endpoint) {
  FeedOutcome out;
  std::string body;
  UpdateHttpGet get;
  get.url = endpoint;
  get.accept = "application/json";
  get.allow_loopback_http = config.allow_loopback_http;
  get.redirect_origin = UpdateUrlOrigin(config.release_base);
  get.max_bytes = kMaxFeedBytes;
  get.connect_timeout = config.feed_timeout;
  get.total_timeout = config.feed_timeout;
  // The callback holds a reference to the local body, which works because the fetch is finished
  // before this function goes on to parse it.
  get.on_chunk = [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  base::Result<UpdateHttpAnswer> answer = UpdateHttpFetch(get);
  if (!answer.ok()) {
    out.error = answer.error().Message();
    return out;
  }
  // 204 means no update: both fields stay empty, and FetchUpdate answers "null".
  if (answer->status == 204) return out;
  if (answer->status != 200) {
    out.error = fmt::format("status {}", answer->status);
    return out;
  }
  base::Result<base::Json> parsed = base::ParseJson(body);
  if (!parsed.ok() || !parsed->is_object()) {
    out.error = "manifest is not a JSON object";
    return out;
  }
  const base::Json& m = *parsed;
  // Gives nothing both for a missing key and for a value that is not text. That makes version an
  // error below, while notes and pub_date are simply left out.
  auto text_of = [&m](const char* key) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> version = text_of("version");
  if (!version) {
    out.error = "manifest without a version";
    return out;
  }
  // The order is empty when either side is not a version, so a malformed product_version in the
  // configuration ends here as well, not only a malformed manifest.
  std::optional<int> order = CompareSemver(*version, config.product_version);
  if (!order) {
    out.error = "invalid version";
    return out;
  }
  if (*order <= 0) return out;  // nothing newer

  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) {
    out.error = "manifest without platforms";
    return out;
  }
  auto entry = platforms->find(std::string(kUpdateTarget));
  if (entry == platforms->end() || !entry->is_object()) {
    out.error = fmt::format("no entry for {}", kUpdateTarget);
    return out;
  }
  auto signature = entry->find("signature");
  auto url = entry->find("url");
  if (signature == entry->end() || !signature->is_string() || url == entry->end() || !url->is_string()) {
    out.error = fmt::format("the {} entry needs text signature and url", kUpdateTarget);
    return out;
  }
  // The download address is checked while the feed is read, so an address that is refused never
  // reaches PendingUpdate.
  if (std::string problem = UpdateUrlProblem(url->get<std::string>(), config.allow_loopback_http); !problem.empty()) {
    out.error = "download address: " + problem;
    return out;
  }
  UpdateInfo info;
  info.version = *version;
  // The running version is stored with the offer so that UpdateInfoJson can show both versions to
  // the page.
  info.current_version = config.product_version;
  info.notes = text_of("notes");
  info.pub_date = text_of("pub_date");
  info.url = url->get<std::string>();
  info.signature = signature->get<std::string>();
  out.update = std::move(info);
  return out;
}

std::string UpdateInfoJson(const UpdateInfo& info) {
  base::OrderedJson j;
  j["version"] = info.version;
  j["currentVersion"] = info.current_version;
  // An absent text is written as null rather than dropped, so the page finds the same four keys in
  // every answer.
  j["notes"] = info.notes ? base::OrderedJson(*info.notes) : base::OrderedJson(nullptr);
  j["pubDate"] = info.pub_date ? base::OrderedJson(*info.pub_date) : base::OrderedJson(nullptr);
  return base::Dump(j);
}

// ---- Semver ----------------------------------------------------------------

struct SemverParts {
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

// True only for a non-empty run of ASCII digits. ParseSemver uses it to refuse bad numbers,
// CompareSemver to choose between numeric and text order.
bool NumericIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Cuts the text from the right: build part first, then pre-release, then the three numbers. On
// false, out may be partly filled and must not be used.
bool ParseSemver(std::string_view text, SemverParts& out) {
  // The build part goes first because it may contain hyphens: in "1.2.3+a-b" the hyphen must not
  // start a pre-release. It is checked for form and then dropped, as it has no part in precedence.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (build.empty()) return false;
    for (size_t start = 0;;) {
      size_t dot = build.find('.', start);
      std::string_view id = build.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (id.empty()) return false;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  std::string_view pre;
  // The first hyphen splits, so later ones belong to the identifiers: "1.0.0-rc-1" has the single
  // identifier "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return false;
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    std::string_view part = text.substr(0, dot);
    // At most 18 digits, so the value stays below 10^18, fits 64 bits, and stoull cannot throw.
    // Leading zeros are refused, but a plain "0" passes.
    if (!NumericIdentifier(part) || (part.size() > 1 && part[0] == '0') || part.size() > 18) return false;
    out.core[i] = std::stoull(std::string(part));
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  if (!pre.empty()) {
    for (size_t start = 0;;) {
      size_t dot = pre.find('.', start);
      std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (id.empty()) return false;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      // With leading zeros gone, a longer numeric identifier is always the larger one, which
      // CompareSemver relies on.
      if (NumericIdentifier(id) && id.size() > 1 && id[0] == '0') return false;
      out.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  return true;
}

// ---- Files -----------------------------------------------------------------

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Removes the staging folder on every path that does not hand it on.
struct StagingFolder {
  // An empty path turns the destructor off; InstallUpdate clears it once it has removed the folder
  // itself.
  std::string path;
  ~StagingFolder() {
    if (path.empty()) return;
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool ExchangePaths(const std::string& a, const std::string& b) {
  // Both names must exist. The kernel swaps them in one step, so no moment passes in which either
  // name is missing.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present. That suits the caller,
  // since rename also acts on the link itself.
  return ::lstat(path.c_str(), &st) == 0;
}

// Where the new tree went and how to put the old one back.
struct SwapState {
  std::string install;
  std::string backup;
  bool exchanged = false;  // with RENAME_EXCHANGE, else two renames
};

// Puts the new tree (staging_new) at install and the old one at backup,
// undoing every step on failure. An older backup moves into the staging
// folder first, so it is back in place after a failure.
base::Error SwapIn(const std::string& install, const std::string& staging_new, const std::string& backup,
                   const std::string& staging, bool without_exchange, SwapState& state) {
  state.install = install;
  state.backup = backup;
  // The staging folder lies on the same filesystem, so this is a plain rename. The older backup
  // stays there until InstallUpdate deletes the staging folder after a successful swap.
  const std::string older = staging + "/older";
  bool had_older = PathExists(backup);
  if (had_older && ::rename(backup.c_str(), older.c_str()) != 0) {
    return base::Error::New("update install: set the old backup aside: " + ErrnoText(errno));
  }
  // Each failure return from here on calls this, after install has been put back and the backup
  // name is free again.
  auto restore_older = [&] {
    if (had_older) ::rename(older.c_str(), backup.c_str());
  };
  int err = 0;
  if (!without_exchange && ExchangePaths(install, staging_new)) {
    // staging_new now holds the old tree.
    if (::rename(staging_new.c_str(), backup.c_str()) != 0) {
      // Saved at once, because the undo calls below can overwrite errno before the message is
      // built.
      err = errno;
      ExchangePaths(install, staging_new);
      restore_older();
      return base::Error::New("update install: keep the old tree: " + ErrnoText(err));
    }
    state.exchanged = true;
    return {};
  }
  // EINVAL and ENOSYS mean the filesystem or kernel lacks the exchange, so the two renames below
  // are tried; other errors end the swap. When without_exchange is set no exchange was tried and
  // errno says nothing, hence the first test.
  if (!without_exchange && errno != EINVAL && errno != ENOSYS) {
    err = errno;
    restore_older();
    return base::Error::New("update install: swap: " + ErrnoText(err));
  }
  // Unlike the exchange, this leaves a short time between the two renames in which nothing stands
  // at install.
  if (::rename(install.c_str(), backup.c_str()) != 0) {
    err = errno;
    restore_older();
    return base::Error::New("update install: move the old tree: " + ErrnoText(err));
  }
  if (::rename(staging_new.c_str(), install.c_str()) != 0) {
    err = errno;
    ::rename(backup.c_str(), install.c_str());
    restore_older();
    return base::Error::New("update install: move the new tree: " + ErrnoText(err));
  }
  return {};
}

// After a failed restart: the old tree back at install, the new one gone.
void SwapBack(const SwapState& state, const std::string& scratch) {
  // After the exchange the new tree sits at backup and is deleted there. If the exchange fails,
  // the renames below are tried instead.
  if (state.exchanged && ExchangePaths(state.install, state.backup)) {
    RemoveTree(state.backup);
    return;
  }
  // The order matters: the old tree moves in only once install is free, and the new tree is
  // deleted only once the old one is in place.
  if (::rename(state.install.c_str(), scratch.c_str()) == 0 && ::rename(state.backup.c_str(), state.install.c_str()) == 0) {
    RemoveTree(scratch);
  }
}

// Downloads the archive into path (created 0600, never replaced), sending
// started, progress and finished; the error is the command's text.
base::Error DownloadArchive(const UpdaterConfig& config, const UpdateInfo& update, const std::string& path,
                            const InstallEventSink& send) {
  // O_EXCL makes the call fail if the name is already taken, so the archive is always a file
  // created by this call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("update download: cannot create the file: " + ErrnoText(errno));
  std::optional<uint64_t> announced;
  uint64_t total = 0;
  bool write_failed = false;
  auto length_json = [&announced] {
    return announced ? base::OrderedJson(*announced) : base::OrderedJson(nullptr);
  };
  // An empty sink is allowed; the download then runs without reporting.
  auto emit = [&send](const base::OrderedJson& event) {
    if (send) send(base::Dump(event));
  };
  UpdateHttpGet get;
  get.url = update.url;
  get.accept = "application/octet-stream";
  get.allow_loopback_http = config.allow_loopback_http;
  get.redirect_origin = UpdateUrlOrigin(config.release_base);
  get.max_bytes = config.max_bytes;
  get.connect_timeout = config.download_connect_timeout;
  // ReadFeed bounds the whole transfer, but a large archive can rightly take long, so here a
  // minimum flow is set: stall_bytes and stall_time, by default 1024 and 30 seconds.
  get.stall_bytes = config.download_stall_bytes;
  get.stall_time = config.download_stall_time;
  get.on_start = [&](std::optional<uint64_t> length) {
    // Kept for the progress events, which repeat the length. When the server gave none,
    // contentLength is null in all of them.
    announced = length;
    base::OrderedJson event;
    event["event"] = "started";
    event["data"]["contentLength"] = length_json();
    emit(event);
    return true;
  };
  get.on_chunk = [&](const char* data, size_t size) {
    // write may take only part of the chunk or be interrupted by a signal, so the loop goes on
    // from done until all of it is written.
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    // A running sum, not the chunk size: chunks of 1000 and 500 bytes report 1000 and then 1500.
    total += size;
    base::OrderedJson event;
    event["event"] = "progress";
    event["data"]["downloaded"] = total;
    event["data"]["contentLength"] = length_json();
    emit(event);
    return true;
  };
  base::Result<UpdateHttpAnswer> answer = UpdateHttpFetch(get);
  // Closed before any result is judged, so the descriptor is released on every path. A failed
  // close counts as a failed write, because some write errors only show up there.
  bool closed = ::close(fd) == 0;
  // Comes first so that a full disk is reported as such, whatever the fetch says after on_chunk
  // has stopped it.
  if (write_failed) return base::Error::New("update download: cannot write the file");
  if (!answer.ok()) return base::Error::New("update download: " + answer.error().Message());
  if (answer->status < 200 || answer->status > 299) {
    return base::Error::New(fmt::format("Download request failed with status: {}", answer->status));
  }
  if (!closed) return base::Error::New("update download: cannot write the file");
  base::OrderedJson finished;
  finished["event"] = "finished";
  emit(finished);
  return {};
}

// Guards only the pointer below. The environment it points to is const, and RunUpdateCommand uses
// its own copy of the pointer without the lock.
std::mutex g_update_env_mu;
std::shared_ptr<const UpdateCommandEnv> g_update_env;

}  // namespace

std::string PreflightPath(std::string_view channel, std::string_view version) {
  return fmt::format("/v1/update/latest?channel={}&platform={}&arch={}&current_version={}", channel, kUpdatePlatform,
                     kUpdateArch, version);
}

std::string ReleaseEndpoint(std::string_view base, std::string_view channel, std::string_view version) {
  // The path starts with a slash, so base must end without one.
  return fmt::format("{}/api/update/latest?channel={}&platform={}&arch={}&current_version={}", base, channel,
                     kUpdatePlatform, kUpdateArch, version);
}

std::optional<int> CompareSemver(std::string_view a, std::string_view b) {
  SemverParts x, y;
  if (!ParseSemver(a, x) || !ParseSemver(b, y)) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x.core[i] != y.core[i]) return x.core[i] < y.core[i] ? -1 : 1;
  }
  // A pre-release ranks below its release.
  if (x.pre.empty() || y.pre.empty()) {
    // Both empty means equal versions. With one empty, the release wins: "1.0.0" ranks above
    // "1.0.0-rc.1".
    if (x.pre.empty() == y.pre.empty()) return 0;
    return x.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i) {
    std::string_view p = x.pre[i], q = y.pre[i];
    bool pn = NumericIdentifier(p), qn = NumericIdentifier(q);
    if (pn && qn) {
      // Compares numbers without converting them, so their length has no limit: in "beta.2"
      // against "beta.11" the shorter "2" is smaller. Equal lengths compare digit by digit.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      if (p != q) return p < q ? -1 : 1;
    } else if (pn != qn) {
      return pn ? -1 : 1;  // numeric identifiers rank lower
    } else if (p != q) {
      return p < q ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "1.0.0-alpha" comes
  // before "1.0.0-alpha.1".
  if (x.pre.size() == y.pre.size()) return 0;
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

base::Result<SignedRelease> ParseReleaseComment(std::string_view trusted_comment) {
  std::optional<std::string> version, file;
  for (size_t at = 0; at < trusted_comment.size();) {
    size_t end = trusted_comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view word = trusted_comment.substr(at, end - at);
    at = end + 1;
    // Returns false only for a repeated key; a word with another prefix is passed over. Even an
    // empty "version:" fills the slot, so a second one is still caught as a repeat.
    auto take = [&word](std::string_view key, std::optional<std::string>& slot) {
      if (word.substr(0, key.size()) != key) return true;
      if (slot) return false;
      slot = std::string(word.substr(key.size()));
      return true;
    };
    if (!take("version:", version)) return base::Error::New("the trusted comment names the version twice");
    if (!take("file:", file)) return base::Error::New("the trusted comment names the file twice");
  }
  // An empty value is refused like a missing one, so ReleaseBindingProblem always gets two
  // non-empty texts.
  if (!version || version->empty()) return base::Error::New("the trusted comment names no version");
  if (!file || file->empty()) return base::Error::New("the trusted comment names no file");
  return SignedRelease{std::move(*version), std::move(*file)};
}

std::string ReleaseBindingProblem(const SignedRelease& signed_release, const UpdateInfo& offered,
                                  std::string_view running_version) {
  // The texts the comment carries are signed but still the release's own:
  // quoted, so a control character cannot forge a line of the error.
  if (signed_release.version != offered.version) {
    return fmt::format("signed version {} is not the offered {}", base::Quote(signed_release.version),
                       base::Quote(offered.version));
  }
  std::optional<int> order = CompareSemver(signed_release.version, running_version);
  // A version that cannot be parsed gives no order and is refused like an older one.
  if (!order || *order <= 0) {
    return fmt::format("signed version {} is not newer than the running {}", base::Quote(signed_release.version),
                       base::Quote(running_version));
  }
  std::string offered_file = UpdateUrlFileName(offered.url);
  if (signed_release.file != offered_file) {
    return fmt::format("signed file {} is not the offered {}", base::Quote(signed_release.file),
                       base::Quote(offered_file));
  }
  return "";
}

std::string PreflightErrorCode(std::string_view body) {
  base::Result<base::Json> parsed = base::ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("error");
    // An empty code is passed over too, so the page always gets a non-empty error text.
    if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "update_preflight_rejected";
}

NativeOutcome FetchUpdate(const UpdaterConfig& config, const DaemonRuntime& runtime, PendingUpdate& pending,
                          std::string_view channel) {
  if (TrimSpace(config.pubkey).empty()) return UpdateFailure(std::string(kUpdaterUnconfigured));
  if (channel != "stable" && channel != "beta") return UpdateFailure("invalid_update_channel");
  std::string_view target = kUpdateTarget;
  size_t dash = target.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == target.size()) {
    return UpdateFailure("unsupported_update_target");
  }

  // The blocking exchange runs as a job of its own; a job that throws (or
  // cannot start) is a failed task.
  std::optional<PreflightAnswer> preflight;
  try {
    std::string addr = runtime.addr(), token = runtime.token();
    std::string path = PreflightPath(channel, config.product_version);
    std::chrono::milliseconds phase = config.preflight_phase;
    // The job captures copies, not the runtime. get() waits for it and rethrows what it threw,
    // which brings both kinds of failure to the catch below.
    preflight = std::async(std::launch::async, [addr, token, path, phase] {
                  return RunPreflight(addr, token, path, phase);
                }).get();
  } catch (const std::exception&) {
    return UpdateFailure("task_join_failed");
  }
  if (!preflight) return UpdateFailure("local_update_preflight_unavailable");
  if (preflight->status < 200 || preflight->status > 299) return UpdateFailure(PreflightErrorCode(preflight->body));
  if (preflight->status == 204) {
    // Drops an offer left by an earlier fetch; otherwise InstallUpdate could still install what
    // the daemon no longer offers. The failure returns leave pending as it was.
    pending.Take();
    return UpdateResult("null");
  }

  std::string endpoint = ReleaseEndpoint(config.release_base, channel, config.product_version);
  if (std::string problem = UpdateUrlProblem(endpoint, config.allow_loopback_http); !problem.empty()) {
    return UpdateFailure(problem);
  }
  FeedOutcome feed = ReadFeed(config, endpoint);
  if (!feed.error.empty()) return UpdateFailure("update feed: " + feed.error);
  if (!feed.update) {
    pending.Take();
    return UpdateResult("null");
  }
  // Built before Put, because the move below hands the info's strings over.
  std::string json = UpdateInfoJson(*feed.update);
  pending.Put(std::move(*feed.update));
  return UpdateResult(std::move(json));
}

NativeOutcome InstallUpdate(const UpdaterConfig& config, PendingUpdate& pending, const InstallEventSink& send,
                            const RestartFn& restart) {
  // Taking the offer empties pending, so after any failure below the page must fetch again before
  // it can retry.
  std::optional<UpdateInfo> update = pending.Take();
  if (!update) return UpdateFailure(std::string(kNoPendingUpdate));

  std::string install = config.install_dir;
  if (install.empty()) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return UpdateFailure("update install: the running program's folder is unknown");
    install = exe.parent_path().string();
  }
  while (install.size() > 1 && install.back() == '/') install.pop_back();
  // "/opt/app" gives the parent "/opt" and the name "app", and so the backup "/opt/.app.previous"
  // further down.
  const std::string parent = ParentOf(install);
  const std::string name = BaseNameOf(install);
  // "/" has an empty name, and "." or ".." would name a folder that cannot be renamed under that
  // name.
  if (name.empty() || name == "." || name == "..") return UpdateFailure("update install: bad install folder");

  // The staging folder sits beside the install folder: the same filesystem,
  // so every move below is a rename.
  StagingFolder staging;
  {
    std::string templ = parent + "/.velmar-update-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated
    // buffer. The folder it makes has mode 0700.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return UpdateFailure("update install: staging folder: " + ErrnoText(errno));
    staging.path = buf.data();
  }
  // The signed comment binds the archive to its version and file name; it
  // is checked before the download, so a feed offering an older signed
  // archive as newer gets nothing fetched.
  base::Result<MinisignKey> key = ParseMinisignKey(TrimSpace(config.pubkey));
  if (!key.ok()) return UpdateFailure("update signature: " + key.error().Message());
  base::Result<MinisignSignature> sig = ParseMinisignSignature(update->signature);
  if (!sig.ok()) return UpdateFailure("update signature: " + sig.error().Message());
  // Must come before ParseReleaseComment: until this check passes, the comment is just text the
  // feed supplied.
  if (base::Error err = VerifyTrustedComment(*key, *sig)) return UpdateFailure("update signature: " + err.Message());
  base::Result<SignedRelease> release = ParseReleaseComment(sig->trusted_comment);
  if (!release.ok()) return UpdateFailure("update signature: " + release.error().Message());
  if (std::string problem = ReleaseBindingProblem(*release, *update, config.product_version); !problem.empty()) {
    return UpdateFailure("update signature: " + problem);
  }

  const std::string archive = staging.path + "/update.tar.gz";
  if (base::Error err = DownloadArchive(config, *update, archive, send)) return UpdateFailure(err.Message());
  // Checks the downloaded bytes themselves, with the same key and signature as above, before the
  // extractor opens the archive.
  if (base::Error err = VerifyMinisignFile(archive, *key, *sig)) {
    return UpdateFailure("update signature: " + err.Message());
  }

  const std::string fresh = staging.path + "/new";
  // The umask can take bits away from mkdir's mode (077 would leave 0700), so chmod sets 0755
  // explicitly. This folder itself becomes the install folder.
  if (::mkdir(fresh.c_str(), 0755) != 0 || ::chmod(fresh.c_str(), 0755) != 0) {
    return UpdateFailure("update install: staging folder: " + ErrnoText(errno));
  }
  ExtractLimits limits;
  // Unpacked data may take four times the download limit: with the default 256 MiB that is 1 GiB.
  limits.max_bytes = config.max_bytes * 4;
  limits.max_entries = kMaxExtractEntries;
  if (base::Error err = ExtractUpdateArchive(archive, fresh, limits)) return UpdateFailure(err.Message());
  if (base::Error err = CheckUpdateTree(fresh)) return UpdateFailure(err.Message());
  ::unlink(archive.c_str());

  const std::string backup = parent + "/." + name + ".previous";
  SwapState swap;
  if (base::Error err = SwapIn(install, fresh, backup, staging.path, config.swap_without_exchange, swap)) {
    return UpdateFailure(err.Message());
  }
  // The older backup (in the staging folder) goes now: with execv nothing
  // runs afterwards to remove it.
  RemoveTree(staging.path);
  const std::string scratch = staging.path;
  // Turns the destructor off, as the name now serves SwapBack as a free place for the new tree.
  staging.path.clear();

  // The path goes through install, which now holds the new tree. An empty restart counts as a
  // failed one, so the swap is undone.
  base::Error restarted = restart ? restart(install + "/velmar-desktop") : base::Error::New("no restart");
  if (restarted) {
    SwapBack(swap, scratch);
    return UpdateFailure("update restart: " + restarted.Message());
  }
  return UpdateResult("null");
}

UpdaterConfig ShippingUpdaterConfig() {
  // Fields not set here keep their defaults. In particular install_dir stays empty, so
  // InstallUpdate replaces the running program's own folder.
  UpdaterConfig c;
#ifdef VELMAR_UPDATE_MAX_BYTES
  c.max_bytes = static_cast<uint64_t>(VELMAR_UPDATE_MAX_BYTES);
#endif
  const AppConfig& app = Config();
  c.release_base = std::string(app.release_base_url);
  c.pubkey = std::string(app.updater_pubkey);
  c.product_version = std::string(app.version);
  return c;
}

void SetUpdateCommandEnv(UpdateCommandEnv env) {
  auto shared = std::make_shared<const UpdateCommandEnv>(std::move(env));
  std::lock_guard<std::mutex> lock(g_update_env_mu);
  g_update_env = std::move(shared);
}

NativeOutcome RunUpdateCommand(const NativeCall& call) {
  std::shared_ptr<const UpdateCommandEnv> env;
  {
    std::lock_guard<std::mutex> lock(g_update_env_mu);
    // The copied pointer keeps this environment alive for the whole command, even if another one
    // is set meanwhile, and the lock is not held during a download. runtime and pending are plain
    // pointers, so their objects must outlive the command.
    env = g_update_env;
  }
  if (!env || env->runtime == nullptr || env->pending == nullptr) {
    return UpdateFailure(std::string(kUpdaterUnconfigured));
  }
  base::Result<base::Json> args = base::ParseJson(call.args_json);
  // Arguments are checked before the command name, so an unknown command with bad arguments
  // answers "invalid_arguments".
  if (!args.ok() || !args->is_object()) return UpdateFailure("invalid_arguments");
  if (call.command == "velmar_fetch_update") {
    auto channel = args->find("channel");
    // A missing or non-text channel becomes an empty text, which FetchUpdate refuses as
    // "invalid_update_channel".
    std::string text = channel != args->end() && channel->is_string() ? channel->get<std::string>() : "";
    return FetchUpdate(env->config, *env->runtime, *env->pending, text);
  }
  if (call.command == "velmar_install_update") {
    // onEvent is the page's channel ({"__velmarChannel": id}); without one
    // the events have nowhere to go and the install runs all the same.
    std::optional<long long> channel;
    auto on_event = args->find("onEvent");
    if (on_event != args->end() && on_event->is_object()) {
      auto id = on_event->find("__velmarChannel");
      if (id != on_event->end() && id->is_number_integer()) channel = id->get<long long>();
    }
    // Captures env by value, so the send function stays alive as long as the sink does.
    InstallEventSink sink = [env, channel](const std::string& event) {
      if (channel && env->send) env->send(*channel, event);
    };
    return InstallUpdate(env->config, *env->pending, sink, env->restart);
  }
  return UpdateFailure("command_not_allowed");
}

}  // namespace velmar::desktop
