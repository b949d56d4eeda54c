/*
 * Tests the updater against a running HTTP server, real minisign keys and a small installed tree
 * on disk. Route and Offer tell the server what to answer, MakeArchive and MinisignOf build what
 * it serves, and Requests reads its log to show what was asked. Fetch fills the pending slot and
 * RunInstall takes from it, recording events and restarts, so routes have to be set before the
 * fetch and a further install needs a further fetch. Rejected installs are judged by their reason
 * text and by TreeDigest and Names, which show the installed folder and its neighbours unchanged.
 */
#include "desktop/updater.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "desktop/updater_verify.h"
#include "testsupport/testsupport.h"

namespace velmar::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a request log that was never created looks the same
// as an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the data is in the file before a
// following command or request reads it. Earlier content is replaced.
void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string Base64(const std::string& bytes) {
  // sodium's length includes the terminating NUL, which the resize below cuts off again: 3 bytes
  // need 4 characters, so 5 are reserved and 4 kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string Unbase64(const std::string& text) {
  // Four base64 characters carry at most three bytes, so a buffer as long as the text is large
  // enough; len then trims it to what was decoded.
  std::string out(text.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// Gives the wait status of the shell, which is 0 when the command exited with 0. The tests compare
// with 0 and do not take it apart.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// A folder's entries with type, mode and content, to show it unchanged.
std::string TreeDigest(const std::string& root) {
  std::vector<std::string> rows;
  // Kept apart from an empty folder, whose digest is "", so that a tree that vanished does not
  // pass for one that was emptied.
  if (!fs::exists(root)) return "(missing)";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself and not its target, so a file replaced by a link to equal
    // content still changes the digest.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string row = fs::relative(e.path(), root).string() + " " + std::to_string(st.st_mode);
    // Content is read from regular files alone; opening a fifo, for one, could block the test.
    if (S_ISREG(st.st_mode)) row += " " + ReadAll(e.path());
    rows.push_back(row);
  }
  // Directory iteration has no defined order, so without sorting two digests of the same tree
  // could differ.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// One level only, names starting with a dot included, so a staging or backup folder left beside
// the app shows up.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The minisign secret key of an unencrypted key file: key id and the
// 64-byte libsodium key, so tests can forge what minisign would not sign.
struct SecretKey {
  std::string key_id;
  std::string sk;
};
// Works for keys made with -W, which are stored without a password; the bytes of a protected key
// would be encrypted. The first line of the file is a comment and the second is the key in base64.
SecretKey ReadSecretKey(const std::string& path) {
  std::string file = ReadAll(path);
  std::string line = file.substr(file.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  std::string raw = Unbase64(line);
  // In minisign's layout three 2-byte algorithm marks, a 32-byte salt and two 8-byte limits come
  // first, 54 bytes together. The 8-byte key id follows, so the key itself starts at 54 + 8 = 62.
  return SecretKey{raw.substr(54, 8), raw.substr(62, 64)};
}

// Returns the raw 64 bytes of a detached Ed25519 signature. The length is fixed, so the output
// length pointer can be null.
std::string Sign(const std::string& sk, const std::string& message) {
  std::string sig(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(sk.data()));
  return sig;
}

// Unkeyed BLAKE2b with a 64-byte result, the hash that minisign's "ED" form signs in place of the
// file itself.
std::string Blake2b(const std::string& data) {
  std::string out(64, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), 64,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return out;
}

// A .minisig file made by hand: "ED" over the hash, with the given keys.
std::string ForgeMinisig(const std::string& data, const SecretKey& file_key, const std::string& id,
                         const std::string& comment, const SecretKey& global_key) {
  // The two signatures take separate keys, and the id is passed on its own, so that a test can get
  // one of them wrong while the others hold.
  std::string sig = Sign(file_key.sk, Blake2b(data));
  // The global signature covers the raw file signature followed by the comment text, without the
  // "trusted comment: " label. This is what ties the comment to the archive.
  std::string global = Sign(global_key.sk, sig + comment);
  return "untrusted comment: forged\n" + Base64("ED" + id + sig) + "\ntrusted comment: " + comment + "\n" +
         Base64(global) + "\n";
}

// Gives each test its own folder, key pairs, server process and installed app, so no test sees
// another's routes, log or pending update. The one server plays both the local daemon and the
// release site; the path tells the two apart.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already set up, as it is for later tests in the
    // same process, so 0 and 1 both count as success.
    ASSERT_EQ(sodium_init() >= 0, true);
    root_ = tmp_.path();
    // -W makes the key without a password; otherwise minisign would ask for one. The minisign
    // program has to be on the PATH for the fixture to work.
    ASSERT_EQ(Shell("cd " + root_ + " && minisign -G -W -p pub.key -s sec.key >/dev/null 2>&1"), 0);
    // A second key pair that the updater's configuration does not name, for signatures that are
    // well made but by the wrong key.
    ASSERT_EQ(Shell("cd " + root_ + " && minisign -G -W -p other.pub -s other.key >/dev/null 2>&1"), 0);
    // The configured key is the whole pub.key file in base64, its comment line included, and not
    // just the key line.
    pubkey_ = Base64(ReadAll(root_ + "/pub.key"));
    // minisign writes the key id in its comment without leading zeros, so
    // the file (and this text) is one or two characters shorter now and then.
    ASSERT_EQ(Unbase64(pubkey_), ReadAll(root_ + "/pub.key"));
    routes_ = root_ + "/routes.json";
    log_ = root_ + "/requests.log";
    // Writes the routes file before the server is started with its path.
    Route("/none", {{"status", 404}});
    base::ProcessOptions o;
    o.argv = {testsupport::SourcePath("tests/desktop/release_server.py"), routes_, log_};
    o.stdin_mode = base::StdioMode::kNull;
    o.stdout_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    server_ = std::move(*p);
    // The server prints its port as its first line, so no fixed port is needed and tests can run
    // side by side. The read also waits until the server has got that far.
    base::Result<std::string> port = server_->ReadStdoutLine();
    ASSERT_TRUE(port.ok() && !port->empty());
    addr_ = "127.0.0.1:" + *port;
    // The daemon's address is the test server too, and FetchTable expects this token back in a
    // request header. Set gives an error, so false means success.
    ASSERT_FALSE(runtime_.Set(addr_, "tok-1"));

    // The app sits one level down, in install, so that folders the swap puts beside it can be
    // listed apart from the keys, logs and archives in root_.
    app_ = root_ + "/install/app";
    fs::create_directories(app_ + "/lib");
    WriteAll(app_ + "/velmar-desktop", "old shell");
    WriteAll(app_ + "/velmar", "old daemon");
    WriteAll(app_ + "/lib/data", "old data");
    ::chmod((app_ + "/velmar-desktop").c_str(), 0755);
    ::chmod((app_ + "/velmar").c_str(), 0755);
  }

  void TearDown() override { server_.reset(); }

  // Replaces the rule for one path and keeps the others, because the whole set is written out
  // again from routes_json_. It can be called while the server is running.
  void Route(const std::string& path, json rule) {
    routes_json_[path] = std::move(rule);
    WriteAll(routes_ + ".tmp", routes_json_.dump());
    // A rename swaps the file in one step, so the server reads either the old rules or the new
    // ones and not a half-written file.
    fs::rename(routes_ + ".tmp", routes_);
  }

  // The log holds one JSON object per line in the order of arrival and grows over the whole test,
  // so callers compare counts before and after. The query is logged under its own key, so path is
  // given without it.
  std::vector<json> Requests(const std::string& path) {
    std::vector<json> out;
    std::istringstream in(ReadAll(log_));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (j["path"] == path) out.push_back(j);
    }
    return out;
  }

  // Returns a fresh value, so a test can change its copy without affecting others. The running
  // version is 0.1.3, which makes the 0.2.0 of most offers newer, and loopback http has to be
  // allowed because the test server speaks plain http.
  UpdaterConfig Cfg() {
    UpdaterConfig c;
    c.release_base = "http://" + addr_;
    c.pubkey = pubkey_;
    c.allow_loopback_http = true;
    c.product_version = "0.1.3";
    c.install_dir = app_;
    // Short waits, so that rows where the server goes quiet end within seconds.
    c.preflight_phase = std::chrono::seconds(3);
    c.download_stall_time = std::chrono::seconds(2);
    return c;
  }

  // The feed offers version with the archive at /archive.
  void Offer(const std::string& version, const std::string& signature, json extra = json::object()) {
    json entry = {{"signature", signature}, {"url", "http://" + addr_ + "/archive"}};
    json manifest = {{"version", version},
                     {"notes", "새 기능"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", entry}}}};
    // Applied last, so a key in extra replaces the one set above.
    for (auto& [k, v] : extra.items()) manifest[k] = v;
    // Both steps of a fetch need a route: the daemon's preflight says yes here, and the feed below
    // carries the manifest.
    Route("/v1/update/latest", {{"status", 200}, {"body", "{}"}});
    Route("/api/update/latest", {{"status", 200}, {"body", manifest.dump()}});
  }

  // An archive from spec entries (make_archive.py), at root/name.
  std::string MakeArchive(const std::string& name, const json& entries) {
    std::string spec = root_ + "/" + name + ".json", out = root_ + "/" + name;
    WriteAll(spec, entries.dump());
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(Shell(testsupport::SourcePath("tests/desktop/make_archive.py") + " " + spec + " " + out), 0);
    return out;
  }
  // The modes 0775 and 0600 are not among those the extraction writes, so the installed files show
  // whether they were brought to 0755 and 0644.
  static json GoodEntries() {
    return json::array({{{"name", "velmar-desktop"}, {"data", "#!/bin/sh\nnew shell\n"}, {"mode", 0755}},
                        {{"name", "velmar"}, {"data", "new daemon"}, {"mode", 0775}},
                        {{"name", "resources/"}, {"type", "dir"}},
                        {{"name", "resources/index.html"}, {"data", "<p>new</p>"}, {"mode", 0600}}});
  }
  // The base64 signature text minisign makes ("-l": the legacy "Ed" form),
  // its trusted comment as the release step writes it for the offer.
  static constexpr const char* kReleaseComment = "timestamp:1765000000 version:0.2.0 file:archive";
  // The default comment names version 0.2.0 and file "archive", matching what Offer is usually
  // given and the last segment of its download address. Tests pass another comment to break that
  // match.
  std::string MinisignOf(const std::string& archive, bool legacy = false, const std::string& comment = kReleaseComment) {
    // The comment is placed between single quotes in a shell command, so it must not contain one
    // itself.
    EXPECT_EQ(Shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + root_ + "/sec.key -m " + archive +
                    " -x " + archive + ".minisig -t '" + comment + "' >/dev/null 2>&1"),
              0);
    return Base64(ReadAll(archive + ".minisig"));
  }

  // Uses the fixture's shared slot, which is how a later RunInstall finds the update.
  NativeOutcome Fetch(const std::string& channel = "stable") { return FetchUpdate(Cfg(), runtime_, pending_, channel); }

  // What one install did: its result, the events sent to the page in order, and the path passed to
  // each restart call.
  struct Install {
    NativeOutcome outcome;
    std::vector<json> events;
    std::vector<std::string> restarts;
  };
  // The default restart_error is an empty error, which stands for a restart that worked. An
  // install takes its update from pending_, so two calls in a row need a fetch between them.
  Install RunInstall(const UpdaterConfig& config, base::Error restart_error = {}) {
    Install r;
    r.outcome = InstallUpdate(
        config, pending_, [&r](const std::string& e) { r.events.push_back(json::parse(e)); },
        [&r, restart_error](const std::string& exe) {
          // Recorded before the answer is given, so a restart that fails is counted as well.
          // Nothing is really executed and the test process goes on.
          r.restarts.push_back(exe);
          return restart_error;
        });
    return r;
  }

  // Members are destroyed in reverse order, so being first keeps the folder until the server and
  // the paths into it are gone.
  testsupport::TempDir tmp_;
  std::string root_, pubkey_, routes_, log_, addr_, app_;
  // The full rule set as last written; Route changes it one path at a time.
  json routes_json_ = json::object();
  std::unique_ptr<base::Process> server_;
  DaemonRuntime runtime_;
  // The slot between fetch and install. Tests also put into it and take from it directly to see
  // what a fetch left there.
  PendingUpdate pending_;
};

// Covers the pure helpers, without a server. The version rows show that numbers compare as numbers
// (0.1.10 is above 0.1.9, alpha.10 above alpha.2), that a pre-release ranks below its release and
// that build metadata does not count. Text that is not strict semver, such as "v1", "1.2" or
// "01.2.3", has no order at all.
TEST(UpdaterUnit, SemverAndTexts) {
  struct Row {
    const char* a;
    const char* b;
    std::optional<int> want;
  } rows[] = {
      {"0.2.0", "0.1.3", 1},  {"0.1.3", "0.1.3", 0},         {"0.1.2", "0.1.3", -1},
      {"0.1.10", "0.1.9", 1}, {"1.0.0-rc.1", "1.0.0", -1},   {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-1", "1.0.0-a", -1}, {"1.0.0+b2", "1.0.0+b1", 0},
      {"", "0.1.3", std::nullopt}, {"v1", "0.1.3", std::nullopt}, {"1.2.3.4", "0.1.3", std::nullopt},
      {"01.2.3", "0.1.3", std::nullopt}, {"1.2", "0.1.3", std::nullopt}, {"1.2.3-", "0.1.3", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(CompareSemver(r.a, r.b), r.want) << r.a << " vs " << r.b;
  // The platform and architecture are part of the expected text, so this test is tied to Linux on
  // x86_64.
  EXPECT_EQ(PreflightPath("beta", "0.1.3"), "/v1/update/latest?channel=beta&platform=linux&arch=x86_64&current_version=0.1.3");
  EXPECT_EQ(ReleaseEndpoint("https://r.example", "stable", "0.1.3"),
            "https://r.example/api/update/latest?channel=stable&platform=linux&arch=x86_64&current_version=0.1.3");
  EXPECT_EQ(PreflightErrorCode(R"({"error":"homepage_unavailable"})"), "homepage_unavailable");
  // An empty code, plain text, a number, an array and an empty body all lack a usable error
  // string, so they share one fallback code.
  for (const char* body : {R"({"error":""})", "velmar token required", R"({"error":3})", "[]", ""}) {
    EXPECT_EQ(PreflightErrorCode(body), "update_preflight_rejected") << body;
  }
}

// Walks a fetch through its stages in order: local checks, the daemon's preflight, then the feed.
// The request log is shared by all steps, so the counts checked on the way depend on that order.
TEST_F(UpdaterTest, FetchTable) {
  // Fetches succeed with this text as the signature, so a fetch does not judge it; that is left to
  // the install.
  const std::string sig = "c2ln";
  // Refused before any request.
  for (const char* channel : {"Stable", "stable ", ""}) {
    EXPECT_EQ(Fetch(channel).text, "invalid_update_channel") << channel;
  }
  UpdaterConfig unkeyed = Cfg();
  // A key of nothing but white space counts as not configured.
  unkeyed.pubkey = " \n";
  EXPECT_EQ(FetchUpdate(unkeyed, runtime_, pending_, "stable").text, "updater_unconfigured");
  // Covers the refused channels and the missing key together: none of them reached the daemon.
  EXPECT_TRUE(Requests("/v1/update/latest").empty());

  DaemonRuntime gone;
  // No server is expected on port 1, so the connection fails and the fetch reports the daemon as
  // unavailable.
  ASSERT_FALSE(gone.Set("127.0.0.1:1", "t"));
  EXPECT_EQ(FetchUpdate(Cfg(), gone, pending_, "stable").text, "local_update_preflight_unavailable");

  // The preflight as the daemon sends it.
  Offer("0.2.0", sig);
  // A channel other than the default, so that the two queries below prove it is passed on to both
  // the daemon and the feed.
  NativeOutcome found = Fetch("beta");
  ASSERT_TRUE(found.ok) << found.text;
  // Compared as text, so the order of the keys counts too. The feed's pub_date comes out as
  // pubDate.
  EXPECT_EQ(found.text,
            R"({"version":"0.2.0","currentVersion":"0.1.3","notes":"새 기능","pubDate":"2026-12-01T00:00:00Z"})");
  std::vector<json> pre = Requests("/v1/update/latest");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0]["query"], "channel=beta&platform=linux&arch=x86_64&current_version=0.1.3");
  // The token given to runtime_ in SetUp.
  EXPECT_EQ(pre[0]["headers"]["x-velmar-local-token"], "tok-1");
  std::vector<json> feed = Requests("/api/update/latest");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0]["query"], "channel=beta&platform=linux&arch=x86_64&current_version=0.1.3");
  EXPECT_EQ(feed[0]["headers"]["accept"], "application/json");

  // 204 from the daemon: null, the feed not asked, the slot emptied.
  Route("/v1/update/latest", {{"status", 204}, {"length", false}});
  NativeOutcome none = Fetch();
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "null");
  // Still the one request of the fetch before, since the log is not cleared.
  EXPECT_EQ(Requests("/api/update/latest").size(), 1u);
  // The earlier fetch had put 0.2.0 into the slot; finding nothing here shows that the null answer
  // removed it.
  EXPECT_EQ(RunInstall(Cfg()).outcome.text, "no_pending_update");

  struct Pre {
    int status;
    const char* body;
    const char* want;
  } refused[] = {{502, R"({"error":"homepage_unavailable"})", "homepage_unavailable"},
                 {502, R"({"error":""})", "update_preflight_rejected"},
                 {401, "velmar token required", "update_preflight_rejected"}};
  for (const Pre& p : refused) {
    Route("/v1/update/latest", {{"status", p.status}, {"body", p.body}});
    EXPECT_EQ(Fetch().text, p.want) << p.body;
  }

  // The daemon says yes with any body; the feed decides.
  struct Feed {
    // The rows "equal" and "older" carry a version and no platforms, yet give null and not an
    // error, so the version is compared before an entry is looked for. "huge" is 2 << 20 = 2097152
    // bytes and is refused by its announced length.
    const char* name;
    json rule;
    const char* want;  // the error, or the result text
    bool ok;
  } rows[] = {
      {"feed 204", {{"status", 204}, {"length", false}}, "null", true},
      {"equal", {{"body", json({{"version", "0.1.3"}}).dump()}}, "null", true},
      {"older", {{"body", json({{"version", "0.1.2"}}).dump()}}, "null", true},
      {"no notes, numeric date",
       {{"body", json({{"version", "1.0.0"}, {"pub_date", 5}, {"platforms", {{"linux-x86_64", {{"signature", sig}, {"url", "https://r.example/a.tar.gz"}}}}}}).dump()}},
       R"({"version":"1.0.0","currentVersion":"0.1.3","notes":null,"pubDate":null})", true},
      {"no entry", {{"body", json({{"version", "1.0.0"}, {"platforms", {{"darwin-aarch64", {{"signature", sig}, {"url", "https://x/a"}}}}}}).dump()}},
       "update feed: no entry for linux-x86_64", false},
      {"http url", {{"body", json({{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", sig}, {"url", "http://r.example/a"}}}}}}).dump()}},
       "update feed: download address: address is not https", false},
      {"user info", {{"body", json({{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", sig}, {"url", "https://u:p@r.example/a"}}}}}}).dump()}},
       "update feed: download address: address with user information", false},
      {"another scheme", {{"body", json({{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", sig}, {"url", "ftp://r.example/a"}}}}}}).dump()}},
       "update feed: download address: address is not https", false},
      {"feed 500", {{"status", 500}, {"body", "x"}}, "update feed: status 500", false},
      {"bad version", {{"body", json({{"version", "v1"}}).dump()}}, "update feed: invalid version", false},
      {"not UTF-8", {{"body_file", "NOT_UTF8"}}, "update feed: manifest is not a JSON object", false},
      {"deep", {{"body", std::string(100000, '[')}}, "update feed: manifest is not a JSON object", false},
      {"huge", {{"body", std::string(2 << 20, ' ')}}, "update feed: announced size over the limit", false},
  };
  // These bytes cannot go into a route directly: nlohmann's dump throws on invalid UTF-8. The
  // server sends them from a file instead.
  WriteAll(root_ + "/not-utf8.json", "{\"version\":\"1.0.0\",\"notes\":\"\xff\xfe\"}");
  for (Feed& f : rows) {
    if (f.rule.contains("body_file")) f.rule["body_file"] = root_ + "/not-utf8.json";
    Route("/v1/update/latest", {{"status", 200}, {"body", "anything"}});
    Route("/api/update/latest", f.rule);
    // A version no feed row offers, so afterwards the slot tells three cases apart: 9.9.9 was left
    // alone, 1.0.0 was put in by the fetch, and empty was cleared.
    pending_.Put(UpdateInfo{"9.9.9", "0.1.3", {}, {}, "https://x/a", sig});
    NativeOutcome out = Fetch();
    EXPECT_EQ(out.ok, f.ok) << f.name;
    EXPECT_EQ(out.text, f.want) << f.name;
    // A success sets the slot (empty for null); a failure leaves it.
    std::optional<UpdateInfo> slot = pending_.Take();
    if (!f.ok) {
      EXPECT_TRUE(slot && slot->version == "9.9.9") << f.name;
    } else if (out.text == "null") {
      EXPECT_FALSE(slot) << f.name;
    } else {
      EXPECT_TRUE(slot && slot->version == "1.0.0") << f.name;
    }
  }
}

// Installs the same release three times, each over the result of the one before. The rows cover
// both minisign signature forms, an answer with and without a length, and a swap with
// swap_without_exchange set.
TEST_F(UpdaterTest, InstallSwapsAndRestarts) {
  EXPECT_EQ(RunInstall(Cfg()).outcome.text, "no_pending_update");
  struct Row {
    const char* name;
    bool legacy;
    bool length;
    bool without_exchange;
  } rows[] = {{"ED", false, true, false}, {"Ed, no Content-Length", true, false, false},
              {"ED, no exchange", false, true, true}};
  // 0.2.0 stays installable in the later rounds because the running version comes from Cfg(),
  // which still says 0.1.3, and not from the installed files.
  for (const Row& r : rows) {
    std::string archive = MakeArchive("good.tar.gz", GoodEntries());
    Offer("0.2.0", MinisignOf(archive, r.legacy));
    Route("/archive", {{"body_file", archive}, {"length", r.length}});
    ASSERT_TRUE(Fetch().ok) << r.name;
    // Taken in each round, because the earlier round has replaced the app. The backup has to match
    // the tree just before this install, not the first one.
    const std::string old_tree = TreeDigest(app_);
    UpdaterConfig config = Cfg();
    config.swap_without_exchange = r.without_exchange;
    Install in = RunInstall(config);
    ASSERT_TRUE(in.outcome.ok) << r.name << ": " << in.outcome.text;
    // One restart, with the program at its final path and not in a staging folder.
    EXPECT_EQ(in.restarts, std::vector<std::string>{app_ + "/velmar-desktop"}) << r.name;
    EXPECT_EQ(ReadAll(app_ + "/velmar-desktop"), "#!/bin/sh\nnew shell\n") << r.name;
    EXPECT_EQ(ReadAll(app_ + "/resources/index.html"), "<p>new</p>");
    struct stat st {};
    ::stat((app_ + "/velmar").c_str(), &st);
    // The mask drops the file type and keeps the permission and special bits. The archive gave
    // this file 0775.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ::stat((app_ + "/resources/index.html").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(TreeDigest(root_ + "/install/.app.previous"), old_tree) << r.name;
    // The new app and one backup are all that may remain: no staging folder, no download, and no
    // second backup after later rounds.
    EXPECT_EQ(Names(root_ + "/install"), (std::vector<std::string>{".app.previous", "app"})) << r.name;
    EXPECT_EQ(Requests("/archive").back()["headers"]["accept"], "application/octet-stream");

    // started, a progress per chunk with the running total, finished.
    size_t size = fs::file_size(archive);
    ASSERT_GE(in.events.size(), 3u) << r.name;
    // Without Content-Length the total is not known, and the page gets null in its place.
    json length = r.length ? json(size) : json(nullptr);
    EXPECT_EQ(in.events.front(), json({{"event", "started"}, {"data", {{"contentLength", length}}}})) << r.name;
    EXPECT_EQ(in.events.back(), json({{"event", "finished"}}));
    uint64_t last = 0;
    // The events between the first and the last. Written as i + 1 < size, which cannot wrap below
    // zero as size - 1 could.
    for (size_t i = 1; i + 1 < in.events.size(); ++i) {
      EXPECT_EQ(in.events[i]["event"], "progress");
      EXPECT_EQ(in.events[i]["data"]["contentLength"], length);
      // Strictly greater, so a progress event without new bytes would fail.
      EXPECT_GT(in.events[i]["data"]["downloaded"].get<uint64_t>(), last);
      last = in.events[i]["data"]["downloaded"].get<uint64_t>();
    }
    // The last running total is the full archive size, so no chunk was left out of the count.
    EXPECT_EQ(last, size) << r.name;
    EXPECT_EQ(RunInstall(Cfg()).outcome.text, "no_pending_update");
  }
}

// Each row spoils one thing in an otherwise good release and names the reason expected. Whatever
// stage refuses it, the installed tree has to be the same afterwards, nothing may be left beside
// it, and the pending update is used up.
TEST_F(UpdaterTest, RejectedInstallsLeaveTheTree) {
  const std::string good = MakeArchive("good.tar.gz", GoodEntries());
  const std::string good_sig = MinisignOf(good);
  const std::string data = ReadAll(good);
  SecretKey mine = ReadSecretKey(root_ + "/sec.key");
  SecretKey other = ReadSecretKey(root_ + "/other.key");
  std::string minisig = Unbase64(good_sig);
  std::string changed_comment = minisig;
  // Both texts are 13 characters long, so just the digits in the comment line change. The
  // signature over the archive still holds and the global signature is the one that fails.
  changed_comment.replace(changed_comment.find("version:0.2.0"), 13, "version:9.9.9");
  std::string crlf;
  for (char c : minisig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  // Adds one entry to a good set, so a refusal can only come from that entry.
  auto entries_with = [](json extra) {
    json e = GoodEntries();
    e.push_back(std::move(extra));
    return e;
  };
  struct Row {
    std::string name;
    std::string archive;    // served bytes from this file
    std::string signature;  // base64 text
    json rule;              // extra route keys
    std::string want;       // the error's start
    base::Error restart_error;
    std::string running = "0.1.3";  // the version installing it
    // The signed comment is checked before the download, so for these rows neither a request nor
    // an event may appear.
    bool downloads = true;          // false: refused before the archive is asked
  };
  std::string flipped = root_ + "/flipped.tar.gz";
  // Flips the lowest bit of the middle byte. The size stays the same, so nothing but the signature
  // can notice.
  WriteAll(flipped, std::string(data).replace(data.size() / 2, 1, 1, static_cast<char>(data[data.size() / 2] ^ 1)));
  // In the row with a length of 100 for a longer file, curl reads the 100 announced bytes and
  // counts the transfer as complete. The shortened data then fails the signature, not the
  // download. The "cut short" row is the opposite: the promised bytes do not arrive, so the
  // download itself fails.
  std::vector<Row> rows = {
      {"flipped byte", flipped, good_sig, {}, "update signature: signature does not match the archive", {}},
      {"other key's id", good, Base64(ForgeMinisig(data, other, other.key_id, "c", other)), {},
       "update signature: key id mismatch", {}},
      {"changed trusted comment", good, Base64(changed_comment), {},
       "update signature: trusted comment signature does not match", {}},
      {"global signature of another key", good, Base64(ForgeMinisig(data, mine, mine.key_id, "c", other)), {},
       "update signature: trusted comment signature does not match", {}},
      {"garbage lines", good, Base64("untrusted comment: x\nnot base64\n"), {}, "update signature: signature is not four lines", {}},
      {"bad base64", good, "%%%", {}, "update signature: signature is not base64", {}},
      {"CR LF", good, Base64(crlf), {}, "update signature: signature is not four lines", {}},
      {"over 4 KiB", good, std::string(5000, 'A'), {}, "update signature: signature too large", {}},
      {"cut short", good, good_sig, {{"cut_after", 100}}, "update download: ", {}},
      {"stalling", good, good_sig, {{"stall_after", 10}}, "update download: ", {}},
      {"404", good, good_sig, {{"status", 404}}, "Download request failed with status: 404", {}},
      {"more bytes than announced", good, good_sig, {{"length", 100}},
       "update signature: signature does not match the archive", {}},
      {"failing execv", good, good_sig, {}, "update restart: Exec format error", base::Error::New("Exec format error")},
      // The signed comment binds the archive to one release: an older
      // signed archive offered as newer, a version or file the feed does
      // not name, a release the running program is not older than.
      {"older signed archive offered as newer", good, MinisignOf(good, false, "version:0.1.3 file:archive"), {},
       "update signature: signed version \"0.1.3\" is not the offered \"0.2.0\"", {}, "0.1.3", false},
      {"signed version differs from the feed's", good, MinisignOf(good, false, "version:0.2.1 file:archive"), {},
       "update signature: signed version \"0.2.1\" is not the offered \"0.2.0\"", {}, "0.1.3", false},
      {"signed build differs", good, MinisignOf(good, false, "version:0.2.0+2 file:archive"), {},
       "update signature: signed version \"0.2.0+2\" is not the offered \"0.2.0\"", {}, "0.1.3", false},
      {"not newer than the running one", good, good_sig, {},
       "update signature: signed version \"0.2.0\" is not newer than the running \"0.2.0\"", {}, "0.2.0", false},
      {"another file", good, MinisignOf(good, false, "version:0.2.0 file:velmar-desktop-0.2.0-darwin.tar.gz"), {},
       "update signature: signed file \"velmar-desktop-0.2.0-darwin.tar.gz\" is not the offered \"archive\"", {},
       "0.1.3", false},
      {"comment without a version", good, MinisignOf(good, false, "release 0.2.0 file:archive"), {},
       "update signature: the trusted comment names no version", {}, "0.1.3", false},
      {"comment without a file", good, MinisignOf(good, false, "version:0.2.0"), {},
       "update signature: the trusted comment names no file", {}, "0.1.3", false},
      {"version named twice", good, MinisignOf(good, false, "version:0.2.0 version:0.1.3 file:archive"), {},
       "update signature: the trusted comment names the version twice", {}, "0.1.3", false},
  };
  struct Hostile {
    const char* name;
    json entry;
    const char* want;
  } hostile[] = {
      {"../x", {{"name", "../x"}, {"data", "x"}}, "update archive: unsafe entry name"},
      {"/abs", {{"name", "/abs"}, {"data", "x"}}, "update archive: unsafe entry name"},
      {"symlink to /", {{"name", "root"}, {"type", "symlink"}, {"link", "/"}}, "update archive: links are not allowed"},
      {"hard link", {{"name", "h"}, {"type", "hardlink"}, {"link", "velmar"}}, "update archive: links are not allowed"},
      {"device", {{"name", "d"}, {"type", "chr"}}, "update archive: special files are not allowed"},
      {"fifo", {{"name", "f"}, {"type", "fifo"}}, "update archive: special files are not allowed"},
      {"setuid", {{"name", "s"}, {"data", "x"}, {"mode", 04755}}, "update archive: setuid, setgid or sticky"},
      {"duplicate", {{"name", "velmar"}, {"data", "again"}}, "update archive: duplicate entry"},
      {"newline name", {{"name", "a\nb"}, {"data", "x"}}, "update archive: unsafe entry name"},
  };
  // These archives are signed with the configured key, so they pass the signature check and are
  // refused by the extraction rules.
  for (const Hostile& h : hostile) {
    // rows grows with each turn, so the number in the name differs: hostile-21.tar.gz is the
    // first, after the 21 rows above.
    std::string a = MakeArchive(std::string("hostile-") + std::to_string(rows.size()) + ".tar.gz", entries_with(h.entry));
    rows.push_back({h.name, a, MinisignOf(a), {}, h.want, {}});
  }
  std::string no_shell = MakeArchive("no-shell.tar.gz", json::array({{{"name", "velmar"}, {"data", "d"}, {"mode", 0755}}}));
  rows.push_back({"no velmar-desktop", no_shell, MinisignOf(no_shell), {}, "update archive: no executable velmar-desktop", {}});
  std::string plain_tar = root_ + "/plain.tar";
  // The same tar as the good archive with the compression taken off, and signed as it is, so the
  // missing gzip layer is the only difference.
  ASSERT_EQ(Shell("gzip -dc " + good + " > " + plain_tar), 0);
  rows.push_back({"not gzip", plain_tar, MinisignOf(plain_tar), {}, "update archive: not gzip-compressed", {}});

  // Taken once before the loop: no row may change the tree, so the same digest serves for all of
  // them.
  const std::string tree = TreeDigest(app_);
  for (const Row& r : rows) {
    Offer("0.2.0", r.signature);
    json rule = {{"body_file", r.archive}};
    // Extra keys are laid over the plain file route, such as cut_after to end the answer early or
    // status to replace the 200.
    for (auto& [k, v] : r.rule.items()) rule[k] = v;
    Route("/archive", rule);
    // The fetch has to succeed even for bad signatures and archives, so the refusal checked below
    // comes from the install.
    ASSERT_TRUE(Fetch().ok) << r.name;
    // The log still holds the requests of earlier rows, so the count before the install is what to
    // compare with.
    const size_t asked = Requests("/archive").size();
    UpdaterConfig config = Cfg();
    config.product_version = r.running;
    Install in = RunInstall(config, r.restart_error);
    EXPECT_FALSE(in.outcome.ok) << r.name;
    // rfind with position 0 matches at the start only, which makes this a prefix test. Some
    // reasons go on with text that is curl's own.
    EXPECT_EQ(in.outcome.text.rfind(r.want, 0), 0u) << r.name << ": " << in.outcome.text;
    if (!r.downloads) {
      EXPECT_EQ(Requests("/archive").size(), asked) << r.name;
      EXPECT_TRUE(in.events.empty()) << r.name;
    }
    // Holds for the row with the failing restart as well: the old tree is in place and no
    // .app.previous is left.
    EXPECT_EQ(TreeDigest(app_), tree) << r.name;
    EXPECT_EQ(Names(root_ + "/install"), std::vector<std::string>{"app"}) << r.name;
    // A failed install does not put its update back, so a new attempt needs a new fetch.
    EXPECT_EQ(RunInstall(Cfg()).outcome.text, "no_pending_update") << r.name;
  }
}

// Checks the limits on the download, on the number of entries and on the unpacked size, each with
// an archive whose signature is good, so that the size is what stops it.
TEST_F(UpdaterTest, SizeCaps) {
  const std::string good = MakeArchive("good.tar.gz", GoodEntries());
  const std::string sig = MinisignOf(good);
  const std::string tree = TreeDigest(app_);
  UpdaterConfig small = Cfg();
  // One byte under the archive's size, the largest cap that still has to refuse it.
  small.max_bytes = fs::file_size(good) - 1;
  struct Row {
    const char* name;
    json rule;
    const char* want;
    // An announced size is refused at the end of the headers, before on_start or on_chunk is
    // called. Without one, chunks are passed on until the count goes over the cap.
    bool events;  // whether any byte reached the page's progress
  } rows[] = {
      {"announced over the cap", {{"body_file", good}}, "update download: announced size over the limit", false},
      {"not announced", {{"body_file", good}, {"length", false}}, "update download: size over the limit", true},
  };
  for (const Row& r : rows) {
    Offer("0.2.0", sig);
    Route("/archive", r.rule);
    ASSERT_TRUE(Fetch().ok);
    Install in = RunInstall(small);
    EXPECT_EQ(in.outcome.text, r.want) << r.name;
    EXPECT_EQ(!in.events.empty(), r.events) << r.name;
    EXPECT_EQ(TreeDigest(app_), tree);
    EXPECT_EQ(Names(root_ + "/install"), std::vector<std::string>{"app"});
  }
  // More entries than the tree may hold.
  json many = GoodEntries();
  // With the four good entries this makes 20004, above the default of 20000 in ExtractLimits. The
  // added files have no data, so the byte limit plays no part.
  for (int i = 0; i < 20000; ++i) many.push_back({{"name", "f" + std::to_string(i)}});
  std::string crowded = MakeArchive("crowded.tar.gz", many);
  Offer("0.2.0", MinisignOf(crowded));
  Route("/archive", {{"body_file", crowded}});
  ASSERT_TRUE(Fetch().ok);
  EXPECT_EQ(RunInstall(Cfg()).outcome.text, "update archive: too many entries");
  EXPECT_EQ(TreeDigest(app_), tree);

  // Zero bytes: finished alone, then the signature fails.
  WriteAll(root_ + "/empty", "");
  // The signature belongs to the good archive while the route serves an empty file, so the
  // mismatch is expected.
  Offer("0.2.0", sig);
  Route("/archive", {{"body_file", root_ + "/empty"}});
  ASSERT_TRUE(Fetch().ok);
  Install empty = RunInstall(Cfg());
  EXPECT_EQ(empty.outcome.text, "update signature: signature does not match the archive");
  // UpdateHttpFetch calls on_start at the first non-empty chunk, so an empty body gives no started
  // event.
  EXPECT_EQ(empty.events, std::vector<json>{json({{"event", "finished"}})});

  // A gzip bomb: small download, extracted size over four times the cap.
  std::string bomb = root_ + "/bomb.tar.gz";
  // Copies of both programs are included, so the tree would be complete if the size were ignored.
  // 20000000 zero bytes compress to a small fraction of that, and packing "." gives names that
  // begin with "./".
  ASSERT_EQ(Shell("cd " + root_ + " && mkdir -p bomb && cp " + app_ + "/velmar-desktop " + app_ +
                  "/velmar bomb/ && head -c 20000000 /dev/zero > bomb/zeros && tar czf " + bomb + " -C bomb ."),
            0);
  UpdaterConfig capped = Cfg();
  // 1 << 20 is 1048576, enough for the compressed download. Four times that is 4194304, which the
  // 20000000 zero bytes exceed while they are unpacked.
  capped.max_bytes = 1 << 20;
  Offer("0.2.0", MinisignOf(bomb));
  Route("/archive", {{"body_file", bomb}});
  ASSERT_TRUE(Fetch().ok);
  EXPECT_EQ(RunInstall(capped).outcome.text, "update archive: extracted size over the limit");
  EXPECT_EQ(TreeDigest(app_), tree);
  EXPECT_EQ(Names(root_ + "/install"), std::vector<std::string>{"app"});
}

// Sets up redirect chains on the test server and a second server on another port, then installs
// from each start address. It checks the limit of five, how origins are compared, and that a
// refused target is not contacted.
TEST_F(UpdaterTest, RedirectsAreCheckedAndBounded) {
  const std::string good = MakeArchive("good.tar.gz", GoodEntries());
  // A relative Location, while the other steps of the chain use absolute ones, so both forms are
  // followed.
  Route("/r5", {{"status", 302}, {"location", "/archive"}});
  // Builds /r0 to /r1 and so on up to /r5, which leads to /archive. Starting at /r1 takes five
  // redirects and is allowed; starting at /r0 takes six and is refused.
  for (int i = 4; i >= 0; --i) {
    Route("/r" + std::to_string(i), {{"status", 302}, {"location", "http://" + addr_ + "/r" + std::to_string(i + 1)}});
  }
  Route("/archive", {{"body_file", good}});
  Route("/elsewhere", {{"status", 302}, {"location", "http://203.0.113.1/archive"}});
  // Another port of the same host, and https elsewhere: other origins. The
  // port has a server answering, so only the refusal keeps it unasked.
  auto other = testsupport::TempDir();
  const std::string other_routes = other.path() + "/routes.json", other_log = other.path() + "/requests.log";
  // The second server would hand out the good archive, so an install that followed the redirect
  // would succeed and be noticed.
  WriteAll(other_routes, json({{"/archive", {{"body_file", good}}}}).dump());
  base::ProcessOptions o;
  o.argv = {testsupport::SourcePath("tests/desktop/release_server.py"), other_routes, other_log};
  o.stdin_mode = base::StdioMode::kNull;
  o.stdout_mode = base::StdioMode::kPipe;
  auto other_server = base::Process::Spawn(o);
  ASSERT_TRUE(other_server.ok()) << other_server.error().Message();
  base::Result<std::string> other_port = (*other_server)->ReadStdoutLine();
  ASSERT_TRUE(other_port.ok() && !other_port->empty());
  const std::string other_origin = "http://127.0.0.1:" + *other_port;
  Route("/other-port", {{"status", 302}, {"location", other_origin + "/archive"}});
  // Mixed case and a port of its own, to show that the reason names the origin in lower case with
  // the port and leaves out the path.
  Route("/other-host", {{"status", 307}, {"location", "https://Releases.Example:8443/archive"}});
  Route("/same-origin-spelled-otherwise", {{"status", 302}, {"location", "HTTP://127.0.0.1:" + addr_.substr(10) + "/archive"}});
  struct Row {
    std::string start;
    std::string want;
  } rows[] = {{"/r1", ""},
              {"/same-origin-spelled-otherwise", ""},
              {"/r0", "update download: too many redirects"},
              {"/elsewhere", "update download: address is not https"},
              {"/other-port", "update download: redirect to another origin refused (" + other_origin + ")"},
              {"/other-host", "update download: redirect to another origin refused (https://releases.example:8443)"}};
  // The first two rows install and change the app, so the tree and the names are taken anew for
  // each row and not once before the loop.
  for (const Row& r : rows) {
    const std::string tree = TreeDigest(app_);
    const std::vector<std::string> names = Names(root_ + "/install");
    // The signed file name is the feed's, whatever the redirects name.
    const std::string signature = MinisignOf(good, false, "version:0.2.0 file:" + r.start.substr(1));
    // Offer gives /archive as the download address, so the feed is built here with the row's own
    // start address.
    json manifest = {{"version", "0.2.0"},
                     {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", "http://" + addr_ + r.start}}}}}};
    Route("/v1/update/latest", {{"body", "{}"}});
    Route("/api/update/latest", {{"body", manifest.dump()}});
    ASSERT_TRUE(Fetch().ok);
    Install in = RunInstall(Cfg());
    if (r.want.empty()) {
      EXPECT_TRUE(in.outcome.ok) << r.start << ": " << in.outcome.text;
    } else {
      EXPECT_EQ(in.outcome.text, r.want) << r.start;
      EXPECT_EQ(TreeDigest(app_), tree) << r.start;
      // Compared with the names before this row and not with "app" alone, since the successful
      // rows have left a backup folder.
      EXPECT_EQ(Names(root_ + "/install"), names) << r.start;
    }
  }
  EXPECT_EQ(ReadAll(other_log), "") << "the other origin was asked";

  // The feed's own redirects keep to the release origin too.
  Route("/v1/update/latest", {{"body", "{}"}});
  // The preflight still says yes, so the redirect that is refused is the feed's own.
  Route("/api/update/latest", {{"status", 302}, {"location", other_origin + "/api/update/latest"}});
  EXPECT_EQ(Fetch().text, "update feed: redirect to another origin refused (" + other_origin + ")");
  EXPECT_EQ(ReadAll(other_log), "");
}

// Runs fetches and installs against each other on one shared slot. An update may be taken by one
// install only, and a fetch may refill the slot while an install is under way.
TEST_F(UpdaterTest, ConcurrencyOfFetchesAndInstalls) {
  const std::string good = MakeArchive("good.tar.gz", GoodEntries());
  const std::string sig = MinisignOf(good);
  Offer("0.2.0", sig);
  Route("/archive", {{"body_file", good}});

  // Two fetches at once: both succeed and the slot holds one update.
  NativeOutcome a, b;
  // Both threads use the same runtime_ and pending_, as FetchUpdate calls would in one process.
  std::thread t1([&] { a = Fetch(); });
  std::thread t2([&] { b = Fetch(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ok && b.ok);
  std::optional<UpdateInfo> slot = pending_.Take();
  ASSERT_TRUE(slot);
  // The second Take finds nothing, so the two fetches replaced each other's result and did not
  // queue up.
  EXPECT_FALSE(pending_.Take());

  // Two installs of one fetched update: one installs, the other finds none.
  ASSERT_TRUE(Fetch().ok);
  Install i1, i2;
  std::thread t3([&] { i1 = RunInstall(Cfg()); });
  std::thread t4([&] { i2 = RunInstall(Cfg()); });
  t3.join();
  t4.join();
  // Unequal results mean that exactly one of the two succeeded, whichever came first.
  EXPECT_NE(i1.outcome.ok, i2.outcome.ok);
  EXPECT_EQ((i1.outcome.ok ? i2 : i1).outcome.text, "no_pending_update");

  // A fetch finishing during an install fills the slot again; the install
  // goes on with the update it took.
  ASSERT_TRUE(Fetch().ok);
  // The server accepts the request and then holds back the body, which keeps the install in its
  // download long enough for the fetch below.
  Route("/archive", {{"body_file", good}, {"stall_after", 0}});
  UpdaterConfig slow = Cfg();
  // The window for that fetch: after about three seconds without data the download gives up.
  slow.download_stall_time = std::chrono::seconds(3);
  Install running;
  // Earlier installs in this test have logged requests too, so the wait below is for one more than
  // this.
  const size_t asked = Requests("/archive").size();
  std::thread t5([&] { running = RunInstall(slow); });
  // Not ASSERT: t5 must be joined either way.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Requests("/archive").size() > asked; }, std::chrono::seconds(20),
                                     "the install's download request"));
  // Runs once the install has taken its update and is waiting for data, so what this fetch puts
  // into the slot is not what the install uses.
  NativeOutcome during = Fetch();
  t5.join();
  EXPECT_TRUE(during.ok);
  // The stalled download has to fail as a download, which shows the install was not disturbed by
  // the fetch.
  EXPECT_EQ(running.outcome.text.rfind("update download: ", 0), 0u) << running.outcome.text;
  // The update from the second fetch is still there: the failing install did not clear the slot on
  // its way out.
  EXPECT_TRUE(pending_.Take());
}

// Empty text, text that is not base64, and base64 text that holds no key are all refused when the
// key is parsed.
TEST(UpdaterVerify, KeyForms) {
  for (const char* bad : {"", "%%%", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(ParseMinisignKey(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmar::desktop
