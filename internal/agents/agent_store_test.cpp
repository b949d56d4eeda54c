/*
 * Drives the agent store through its public calls against real files in temporary folders. The
 * usual path is to plant a record file or have the store create one, make a call, and then compare
 * the returned record as well as the raw bytes, file mode or folder listing left on disk.
 * Comparing the whole listing also exposes stray temporary files. The caching and activity tests
 * depend on timing: file stamps must settle before an edit, and a noted time must still be in
 * memory when the file is first checked.
 */
#include "agents/agent_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "testsupport/testsupport.h"

namespace velmar::agents {
namespace {

using testsupport::TempDir;

// Sorted because readdir promises no order, so callers can compare the whole vector. A folder that
// cannot be opened gives an empty vector too, so an empty result alone does not prove that the
// folder exists.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// or 0700 fails if one of those is set.
mode_t FileModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The fixture must exist, since the read result is dereferenced at once.
std::string Fixture(const std::string& name) {
  return *base::ReadFile(testsupport::SourcePath("internal/agents/testdata/" + name));
}

// Canonical UUID v4 text: lower-case hex, hyphens at 8, 13, 18, 23.
bool IsUUIDv4Text(const std::string& s) {
  // The length test comes first because it makes the fixed indexes valid. In
  // "0b7c6f1e-3d2a-4c5b-9e8f-1a2b3c4d5e6f" index 14 is the version digit '4' and index 19 is the
  // variant digit '9', which must be one of 8, 9, a or b.
  if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two booleans rejects a missing hyphen and a misplaced one in a single test.
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Gives Unix nanoseconds. The text must be valid RFC 3339 and within the range of an int64_t,
// because the result is dereferenced unchecked.
int64_t TimeOf(const char* text) { return *base::ParseRFC3339(text); }

// A store over a fresh folder, and the path of one record in it.
struct StoreFolder {
  // The order of these members matters: each initialiser uses the one before it, and destruction
  // runs in reverse, so the store writes its waiting activity before the temporary folder object
  // goes away.
  TempDir tmp;
  std::string dir = AgentsDir(tmp.path());
  std::unique_ptr<Store> store = std::move(*NewStore(dir));
  std::string Path(const std::string& id) const { return dir + "/" + id + ".json"; }
  // Writes the file without telling the store, which is how the tests imitate an edit by hand or
  // by another process. A failed ASSERT here leaves only Put, not the calling test.
  void Put(const std::string& id, const std::string& bytes) const {
    ASSERT_TRUE(base::WriteFileAtomic(Path(id), bytes).ok());
  }
  std::string Bytes(const std::string& id) const { return *base::ReadFile(Path(id)); }
};

// Only provider is present in the patch. An empty argument still counts as present, so it asks for
// an empty provider, which is not the same as leaving the provider alone.
UpdatePatch ProviderPatch(std::string provider) {
  UpdatePatch p;
  p.provider = std::move(provider);
  return p;
}

UpdatePatch NamePatch(std::string name) {
  UpdatePatch p;
  p.name = std::move(name);
  return p;
}

CreateOptions NamedOptions(std::string name, std::string class_id = "") {
  CreateOptions o;
  o.name = std::move(name);
  o.class_id = std::move(class_id);
  return o;
}

// Sets every field to something other than its default, so a field that the encoder or decoder
// drops shows up as a difference. The values must stay in step with agent_full.json, which is
// compared byte for byte.
Agent FullAgent() {
  Agent a;
  a.id = "0b7c6f1e-3d2a-4c5b-9e8f-1a2b3c4d5e6f";
  a.name = "프론트엔드 개발자";
  a.class_id = "frontend_developer";
  // Angle brackets, ampersand, quotes, newline and tab pin down how the encoder escapes text.
  a.system_prompt = "Build <pages> & \"test\" them.\nLine two\ttab";
  a.tools = std::vector<std::string>{"read_file", "bash"};
  a.model_override = "claude-sonnet-4-6";
  a.provider = "claude-code";
  a.parent_id = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
  // Nine fraction digits here and a single one in last_active_at check that nanoseconds survive
  // and that the fraction is written in the form the fixture has.
  a.created_at = TimeOf("2026-01-02T03:04:05.123456789Z");
  a.session_id = "sess-1";
  a.last_active_at = TimeOf("2026-01-02T04:00:00.5Z");
  a.archived = true;
  a.archived_at = TimeOf("2026-02-01T00:00:00Z");
  a.avatar = "avatar-3";
  a.department_id = "dept-eng";
  a.instructions_mode = "external";
  a.instructions_root = "/srv/agents/frontend";
  a.last_instructions_hash = "3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a";
  a.allowed_mcp_servers = {"playwright", "github"};
  return a;
}

// Leaves tools, last_active_at and archived_at unset and the other optional texts empty, so its
// fixture pins how absent values are written: null, the zero instant, or no key.
Agent MinimalAgent() {
  Agent a;
  a.id = "5d4c3b2a-1f0e-4d9c-8b7a-695847362514";
  a.name = "CEO";
  a.class_id = "ceo";
  a.created_at = TimeOf("2026-01-02T03:04:05Z");
  return a;
}

TEST(AgentStore, GoldenRecordsReadAndWriteByteForByte) {
  struct Case {
    const char* file;
    Agent want;
  };
  const Case cases[] = {{"agent_full.json", FullAgent()}, {"agent_minimal.json", MinimalAgent()}};
  for (const Case& c : cases) {
    StoreFolder f;
    const std::string golden = Fixture(c.file);
    // Encoding is checked on its own first, so a mismatch here points at the encoder and not at
    // loading or file handling.
    EXPECT_EQ(EncodeAgent(c.want), golden) << c.file;
    f.Put(c.want.id, golden);
    base::Result<Agent> loaded = f.store->Load(c.want.id);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(*loaded, c.want) << c.file;
    // Writing back an unchanged record must reproduce the same bytes, otherwise merely touching a
    // record would alter its file.
    ASSERT_TRUE(f.store->Update(*loaded).ok());
    EXPECT_EQ(f.Bytes(c.want.id), golden) << c.file;
    EXPECT_EQ(FileModeOf(f.Path(c.want.id)), 0600u) << c.file;
    EXPECT_EQ(FolderEntries(f.dir), std::vector<std::string>{c.want.id + ".json"}) << c.file;
  }
}

TEST(AgentStore, CreateWritesANewPrivateRecord) {
  TempDir tmp;
  // Neither "work space" nor anything below it exists yet, so NewStore has to make the whole chain
  // of folders, here with a space in the path.
  const std::string dir = AgentsDir(tmp.Join("work space"));
  EXPECT_EQ(dir, tmp.Join("work space") + "/.velmar/agents");
  base::Result<std::unique_ptr<Store>> store = NewStore(dir);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ(FileModeOf(dir), 0700u);
  EXPECT_EQ(FileModeOf(tmp.Join("work space") + "/.velmar"), 0700u);

  // Taken before Create so that this reading and a later one bracket created_at without assuming
  // an exact time.
  const int64_t before = base::NowUnixNanos();
  CreateOptions options;
  options.name = "개발자";
  options.class_id = "developer";
  options.system_prompt = "prompt";
  // A present but empty list differs from an absent one. The equality checks below fail if it
  // comes back as nullopt.
  options.tools = std::vector<std::string>{};
  options.provider = "codex-cli";
  options.parent_id = "parent";
  options.department_id = "dept";
  options.instructions_mode = "managed";
  options.allowed_mcp_servers = {"github"};
  base::Result<Agent> created = (*store)->Create(options);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(IsUUIDv4Text(created->id)) << created->id;
  EXPECT_GE(created->created_at, before);
  EXPECT_LE(created->created_at, base::NowUnixNanos());
  EXPECT_EQ(created->name, "개발자");
  EXPECT_EQ(created->tools, std::vector<std::string>{});
  EXPECT_EQ(created->session_id, "");
  EXPECT_FALSE(created->last_active_at.has_value());
  EXPECT_FALSE(created->archived);
  EXPECT_EQ(FileModeOf(dir + "/" + created->id + ".json"), 0600u);
  base::Result<Agent> loaded = (*store)->Load(created->id);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *created);
  // The same options give a second record with its own id; nothing is matched by name.
  EXPECT_NE((*store)->Create(options)->id, created->id);

  // A regular file in the place of a parent folder makes creation fail whatever rights the test
  // runs with.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("file"), "x").ok());
  base::Result<std::unique_ptr<Store>> bad = NewStore(tmp.Join("file") + "/agents");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 is a prefix test. The cause after the prefix is left open.
  EXPECT_EQ(bad.error().Message().rfind("agents: create store dir \"" + tmp.Join("file") + "/agents\": ", 0), 0u)
      << bad.error().Message();
}

// Decoding: unknown keys are ignored, keys match without regard to case,
// null keeps a text; a broken record fails its Load with the id in the text.
TEST(AgentStore, DecodingRulesAndLoadErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;  // "" for success
    std::string want_name = "";
    std::string want_class = "";
  };
  // Keys are applied in file order, so in the null case "name" sets "N" and the later "Name":null
  // leaves it. The lone byte 0xff becomes U+FFFD, three bytes in UTF-8. Signed 64-bit nanoseconds
  // reach about 292 years either side of 1970, so the year 2 is refused.
  const Case cases[] = {
      {"unknown keys and other case", R"({"ID":"x","Name":"N","CLASS":"cto","lead":true,"extra":{"a":[1]}})", "", "N",
       "cto"},
      {"null keeps the value", R"({"name":"N","Name":null,"class":"c","tools":null,"archived":null})", "", "N", "c"},
      {"later key wins", R"({"name":"first","name":"second","class":"c"})", "", "second", "c"},
      {"invalid UTF-8 is replaced", "{\"name\":\"a\xff\",\"class\":\"c\"}", "", "a\xef\xbf\xbd", "c"},
      {"truncated", R"({"name":)", "agents: unmarshal \"x\": unexpected end of JSON input"},
      {"not an object", "[1]", "agents: unmarshal \"x\": json: cannot unmarshal array into an agent record"},
      {"wrong type", R"({"name":5})",
       "agents: unmarshal \"x\": json: cannot unmarshal number into agent field name of type string"},
      {"wrong list element", R"({"tools":["a",1]})",
       "agents: unmarshal \"x\": json: cannot unmarshal number into agent field tools of type string"},
      {"bad time", R"({"created_at":"yesterday"})",
       "agents: unmarshal \"x\": parsing time \"yesterday\" as RFC 3339: invalid format"},
      {"time out of range", R"({"created_at":"0002-01-01T00:00:00Z"})",
       "agents: unmarshal \"x\": parsing time \"0002-01-01T00:00:00Z\": outside the range of Unix nanoseconds"},
  };
  // Every case gets a new store and folder, so nothing remembered about "x" carries over from the
  // case before.
  for (const Case& c : cases) {
    StoreFolder f;
    f.Put("x", c.bytes);
    base::Result<Agent> got = f.store->Load("x");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->name, c.want_name) << c.name;
      EXPECT_EQ(got->class_id, c.want_class) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      // A damaged record must not look like a missing one, or a caller could take the agent for
      // deleted.
      EXPECT_FALSE(got.error().Is(kErrAgentNotFound)) << c.name;
      EXPECT_EQ(f.store->List()->size(), 0u) << c.name;  // skipped, not fatal
    }
  }

  StoreFolder f;
  // This folder is named "folder.json", so it sits exactly where a record would be.
  ASSERT_EQ(::mkdir(f.Path("folder").c_str(), 0700), 0);
  EXPECT_EQ(f.store->Load("folder").error().Message(),
            "agents: read \"folder\": read " + f.Path("folder") + ": is a directory");
  // A plain blocking open of a FIFO without a writer waits forever, so the store has to notice the
  // file type instead of simply reading. If it did not, this test would hang.
  ASSERT_EQ(::mkfifo(f.Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(f.store->Load("fifo").error().Message(),
            "agents: read \"fifo\": read " + f.Path("fifo") + ": not a regular file");
  EXPECT_TRUE(f.store->Load("absent").error().Is(kErrAgentNotFound));
  EXPECT_EQ(f.store->Load("absent").error().Message(), "agents: agent not found");
  EXPECT_EQ(f.store->ListAll()->size(), 0u);
}

TEST(AgentStore, LegacyRoleBecomesTheClass) {
  const std::string legacy = R"({"id":"old","name":"CTO","role":"cto","created_at":"2026-01-02T03:04:05Z"})";
  {
    StoreFolder f;
    f.Put("old", legacy);
    base::Result<Agent> a = f.store->Load("old");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->class_id, "cto");
    const std::string rewritten = f.Bytes("old");
    // The bytes come straight from the file, which shows that Load itself rewrote the record: the
    // role is now stored as "class" and the old key is gone.
    EXPECT_NE(rewritten.find("\"class\": \"cto\""), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("role"), std::string::npos) << rewritten;
    EXPECT_EQ(FolderEntries(f.dir), std::vector<std::string>{"old.json"});
  }
  {  // a class already set wins; nothing is rewritten
    StoreFolder f;
    const std::string both = R"({"id":"b","class":"cmo","role":"cto"})";
    f.Put("b", both);
    EXPECT_EQ(f.store->Load("b")->class_id, "cmo");
    // The planted text is on one line while the encoder indents, so even a rewrite with equal
    // values would change these bytes.
    EXPECT_EQ(f.Bytes("b"), both);
  }
  {  // a failed rewrite still loads the record
    StoreFolder f;
    f.Put("old", legacy);
    // A folder at the temporary file's path makes the store's write fail at open. Unlike
    // permission bits, this also works when the tests run as root.
    ASSERT_EQ(::mkdir((f.Path("old") + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(f.store->Load("old")->class_id, "cto");
    EXPECT_EQ(f.Bytes("old"), legacy);
    // Listing goes through the same conversion, so the role counts as the class even though the
    // file still has the old key.
    EXPECT_EQ(f.store->List()->at(0).class_id, "cto");
  }
}

TEST(AgentStore, ApplyPatchProviderClearsTheSession) {
  struct Case {
    const char* name;
    UpdatePatch patch;
    std::string want_provider;
    bool cleared;
  };
  // The stored record has provider "claude-code" and session "sess-1". Naming the same provider
  // keeps the session, and any other value, even one that differs only in letter case or is empty,
  // clears the session and the instructions hash.
  const Case cases[] = {
      {"other provider", ProviderPatch("codex-cli"), "codex-cli", true},
      {"same provider", ProviderPatch("claude-code"), "claude-code", false},
      {"empty provider", ProviderPatch(""), "", true},
      {"no provider", NamePatch("renamed"), "claude-code", false},
      {"case differs", ProviderPatch("Claude-Code"), "Claude-Code", true},
  };
  for (const Case& c : cases) {
    StoreFolder f;
    Agent a = FullAgent();
    f.Put(a.id, EncodeAgent(a));
    base::Result<Agent> got = f.store->ApplyPatch(a.id, c.patch);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->provider, c.want_provider) << c.name;
    EXPECT_EQ(got->session_id, c.cleared ? "" : "sess-1") << c.name;
    EXPECT_EQ(got->last_instructions_hash, c.cleared ? "" : a.last_instructions_hash) << c.name;
    // The returned record must be the one that later loads give, not just the patch applied to a
    // copy.
    EXPECT_EQ(*f.store->Load(a.id), *got) << c.name;
  }
}

TEST(AgentStore, ApplyPatchSetsPresentFieldsEvenEmpty) {
  StoreFolder f;
  Agent a = FullAgent();
  f.Put(a.id, EncodeAgent(a));
  UpdatePatch patch;
  patch.system_prompt = "";
  patch.tools = std::vector<std::string>{};
  patch.avatar = "";
  patch.allowed_mcp_servers = std::vector<std::string>{};
  patch.instructions_root = "/new";
  base::Result<Agent> got = f.store->ApplyPatch(a.id, patch);
  ASSERT_TRUE(got.ok());
  // Starting from the stored record means the comparison also fails if the patch disturbs a field
  // it did not name.
  Agent want = a;
  want.system_prompt = "";
  want.tools = std::vector<std::string>{};
  want.avatar = "";
  want.allowed_mcp_servers.clear();
  want.instructions_root = "/new";
  EXPECT_EQ(*got, want);
  const std::string bytes = f.Bytes(a.id);
  // The two empty lists are written differently: tools stays as [] because null means absent,
  // while allowed_mcp_servers loses its key, as does the empty avatar.
  EXPECT_NE(bytes.find("\"tools\": [],"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("avatar"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("allowed_mcp_servers"), std::string::npos) << bytes;
}

TEST(AgentStore, ArchiveKeepsTheFirstTimeAndRestoreDropsTheMark) {
  StoreFolder f;
  base::Result<Agent> a = f.store->Create(NamedOptions("w"));
  ASSERT_TRUE(a.ok());
  base::Result<Agent> first = f.store->Archive(a->id);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->archived);
  ASSERT_TRUE(first->archived_at.has_value());
  const std::string archived_bytes = f.Bytes(a->id);
  EXPECT_NE(archived_bytes.find("\"archived\": true"), std::string::npos);
  base::Result<Agent> second = f.store->Archive(a->id);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->archived_at, first->archived_at);
  // Equal bytes show that the second Archive changed nothing in the file, the archive time
  // included.
  EXPECT_EQ(f.Bytes(a->id), archived_bytes);
  EXPECT_EQ(f.store->List()->size(), 0u);
  EXPECT_EQ(f.store->ListAll()->size(), 1u);

  base::Result<Agent> restored = f.store->Restore(a->id);
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(restored->archived);
  EXPECT_FALSE(restored->archived_at.has_value());
  const std::string bytes = f.Bytes(a->id);
  // The closing quote is part of the search text, so "archived_at", which stays in the file, does
  // not match.
  EXPECT_EQ(bytes.find("\"archived\""), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"archived_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << bytes;
  EXPECT_EQ(f.store->List()->size(), 1u);
  EXPECT_TRUE(f.store->Restore(a->id).ok());  // not archived: written all the same
}

TEST(AgentStore, UnknownIdsChangeNothing) {
  StoreFolder f;
  base::Result<Agent> kept = f.store->Create(NamedOptions("kept"));
  ASSERT_TRUE(kept.ok());
  const std::vector<std::string> before = FolderEntries(f.dir);
  // A full, valid record under an id that has no file: Update replaces records and must not create
  // one.
  Agent ghost = *kept;
  ghost.id = "ghost";
  EXPECT_TRUE(f.store->Update(ghost).Is(kErrAgentNotFound));
  EXPECT_TRUE(f.store->Delete("ghost").Is(kErrAgentNotFound));
  EXPECT_TRUE(f.store->ApplyPatch("ghost", NamePatch("x")).error().Is(kErrAgentNotFound));
  EXPECT_TRUE(f.store->Archive("ghost").error().Is(kErrAgentNotFound));
  EXPECT_TRUE(f.store->Restore("ghost").error().Is(kErrAgentNotFound));
  // Compares names, so a file created for "ghost" by any of the calls above would show.
  EXPECT_EQ(FolderEntries(f.dir), before);
  ASSERT_TRUE(f.store->Delete(kept->id).ok());
  EXPECT_TRUE(FolderEntries(f.dir).empty());
  EXPECT_TRUE(f.store->Load(kept->id).error().Is(kErrAgentNotFound));
}

// A record whose inner id was edited by hand is written back to its own
// file by every write path, never to the file its id names.
TEST(AgentStore, WritesGoBackToTheFileTheRecordCameFrom) {
  StoreFolder f;
  const std::string other = R"({"id":"other","name":"Other","class":"cmo"})";
  // This record is the bait. The file "real" claims the inner id "other", so a write that picked
  // its file from the inner id would overwrite these bytes.
  f.Put("other", other);
  f.Put("real", R"({"id":"other","name":"Real","role":"cto"})");  // legacy key: rewritten on load
  // Load writes as well here, because of the legacy role, so it is the first of the four write
  // paths tried.
  EXPECT_EQ(f.store->Load("real")->class_id, "cto");
  ASSERT_TRUE(f.store->ApplyPatch("real", NamePatch("Patched")).ok());
  ASSERT_TRUE(f.store->Archive("real").ok());
  base::Result<Agent> restored = f.store->Restore("real");
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  // The inner id is kept as found; only the choice of file ignores it.
  EXPECT_EQ(restored->id, "other");
  EXPECT_EQ(f.Bytes("real"), EncodeAgent(*restored));
  EXPECT_EQ(restored->name, "Patched");
  EXPECT_EQ(f.Bytes("other"), other);
  EXPECT_EQ(FolderEntries(f.dir), (std::vector<std::string>{"other.json", "real.json"}));
}

// Leftover temporary files, instruction folders, other files and broken
// records are never listed; the rest comes oldest first.
TEST(AgentStore, ListSkipsEverythingButRecords) {
  StoreFolder f;
  Agent older = MinimalAgent();
  older.id = "older";
  older.created_at = TimeOf("2026-01-01T00:00:00Z");
  Agent newer = MinimalAgent();
  newer.id = "newer";
  // One nanosecond after "older", so the order comes out right only if full nanoseconds are
  // compared.
  newer.created_at = TimeOf("2026-01-01T00:00:00.000000001Z");
  Agent fired = newer;
  fired.id = "fired";
  fired.archived = true;
  fired.created_at = TimeOf("2025-06-01T00:00:00Z");
  // Files are planted in another order than their ages, so the expected result cannot come from
  // the order of creation.
  f.Put("newer", EncodeAgent(newer));
  f.Put("older", EncodeAgent(older));
  f.Put("fired", EncodeAgent(fired));
  ASSERT_TRUE(base::WriteFileAtomic(f.dir + "/older.json.tmp", EncodeAgent(older)).ok());
  ASSERT_TRUE(base::WriteFileAtomic(f.dir + "/notes.txt", "{}").ok());
  // Has the right suffix but leaves an empty id, which names no agent.
  ASSERT_TRUE(base::WriteFileAtomic(f.dir + "/.json", EncodeAgent(newer)).ok());
  f.Put("broken", "{");
  // Shares its name with the record "older" but lacks the suffix. The next folder has the suffix
  // but is no regular file.
  ASSERT_EQ(::mkdir((f.dir + "/older").c_str(), 0700), 0);  // instruction folder
  ASSERT_EQ(::mkdir((f.dir + "/folder.json").c_str(), 0700), 0);

  base::Result<std::vector<Agent>> all = f.store->ListAll();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const Agent& a : *all) ids.push_back(a.id);
  // "fired" dates from 2025 and so comes first: ListAll sorts archived records by age among the
  // rest.
  EXPECT_EQ(ids, (std::vector<std::string>{"fired", "older", "newer"}));
  base::Result<std::vector<Agent>> active = f.store->List();
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->size(), 2u);
}

TEST(AgentStore, MissingFolderFailsAndEmptyFolderListsNothing) {
  StoreFolder f;
  base::Result<std::vector<Agent>> empty = f.store->List();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // The store has just listed this folder as empty. Once the folder is gone it must report an
  // error and not repeat the remembered empty list.
  ASSERT_EQ(::rmdir(f.dir.c_str()), 0);
  base::Result<std::vector<Agent>> missing = f.store->ListAll();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "agents: list dir: open " + f.dir + ": no such file or directory");
  EXPECT_FALSE(f.store->List().ok());
}

// Ids name files: an unsafe id answers "not found" before any file is
// touched, whatever lies at the path it would name.
TEST(AgentStore, UnsafeIdsNeverReachTheFileSystem) {
  StoreFolder f;
  base::Result<Agent> ceo = f.store->Create(NamedOptions("CEO", "ceo"));
  ASSERT_TRUE(ceo.ok());
  const std::string ceo_bytes = f.Bytes(ceo->id);
  // What "../../x" would reach from the store folder.
  const std::string outside = f.tmp.path() + "/x.json";
  ASSERT_TRUE(base::WriteFileAtomic(outside, EncodeAgent(MinimalAgent())).ok());

  // Two of these would reach the CEO's real file if used as a path: "./" plus the id, and the id
  // with a NUL at its end, where a C path stops. The explicit lengths keep the NUL bytes in the
  // strings.
  const std::string ids[] = {"",
                             ".",
                             "..",
                             "../../x",
                             "./" + ceo->id,
                             "a/b",
                             "..\\..\\x",
                             "a\\b",
                             std::string("x\0y", 3),
                             std::string(ceo->id + '\0', ceo->id.size() + 1)};
  for (const std::string& id : ids) {
    const std::string shown = base::Quote(id);
    EXPECT_TRUE(f.store->Load(id).error().Is(kErrAgentNotFound)) << shown;
    Agent a = *ceo;
    a.id = id;
    // The changed name makes any write that gets through visible in the byte comparison after the
    // loop.
    a.name = "hijacked";
    EXPECT_TRUE(f.store->Update(a).Is(kErrAgentNotFound)) << shown;
    EXPECT_TRUE(f.store->ApplyPatch(id, NamePatch("hijacked")).error().Is(kErrAgentNotFound)) << shown;
    EXPECT_TRUE(f.store->Archive(id).error().Is(kErrAgentNotFound)) << shown;
    EXPECT_TRUE(f.store->Restore(id).error().Is(kErrAgentNotFound)) << shown;
    EXPECT_TRUE(f.store->Delete(id).Is(kErrAgentNotFound)) << shown;
  }
  EXPECT_EQ(f.Bytes(ceo->id), ceo_bytes);
  EXPECT_TRUE(base::FileExists(outside));
  EXPECT_EQ(FolderEntries(f.dir), std::vector<std::string>{ceo->id + ".json"});
  // Looks one level above the store as well, so a file made through ".." in the temporary folder
  // would be caught.
  EXPECT_EQ(FolderEntries(f.tmp.path()), (std::vector<std::string>{".velmar", "x.json"}));
}

TEST(AgentStore, WriteFailureLeavesTheRecord) {
  StoreFolder f;
  base::Result<Agent> a = f.store->Create(NamedOptions("w"));
  ASSERT_TRUE(a.ok());
  const std::string bytes = f.Bytes(a->id);
  // Blocks the temporary file that each write opens first, so the patch fails before the rename
  // that would replace the record.
  ASSERT_EQ(::mkdir((f.Path(a->id) + ".tmp").c_str(), 0700), 0);
  base::Result<Agent> patched = f.store->ApplyPatch(a->id, NamePatch("new"));
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(patched.error().Message(),
            "agents: write tmp " + base::Quote(a->id) + ": open " + f.Path(a->id) + ".tmp: is a directory");
  EXPECT_EQ(f.Bytes(a->id), bytes);
}

// Sets a file's times an hour back, so a record read after it counts as
// settled and is served from memory until the file changes.
void AgeFile(const std::string& path) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  // The first time is the access time, the second the modification time. The change time cannot be
  // set this way: the call itself moves it to now.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  // The change time (now) must settle too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Mode "r+" neither truncates nor creates, so the inode stays and, with text of equal length, the
// size too. Only the file's times tell the store that something changed.
void RewriteInPlace(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

TEST(AgentStore, RecordsHeldInMemorySeeEveryEditOfTheirFile) {
  struct Case {
    const char* name;
    // Changes the record "a1" on disk behind the store's back; the name the
    // next load must show (empty: the record is gone).
    void (*edit)(const StoreFolder& f);
    const char* want_name;
  };
  // Both names are four letters, so an in-place rewrite keeps the size.
  const Case cases[] = {
      {"replaced by a rename", [](const StoreFolder& f) { f.Put("a1", R"({"id":"a1","name":"Bert","class":"x"})"); },
       "Bert"},
      {"rewritten in place to the same size",
       [](const StoreFolder& f) { RewriteInPlace(f.Path("a1"), R"({"id":"a1","name":"Cleo","class":"x"})"); }, "Cleo"},
      {"removed", [](const StoreFolder& f) { ASSERT_EQ(::unlink(f.Path("a1").c_str()), 0); }, ""},
  };
  // The three edits differ in what they leave to notice: a rename brings a new inode, a rewrite in
  // place changes only the times, and a removal makes the file's stat fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder f;
    f.Put("a1", R"({"id":"a1","name":"Anna","class":"x"})");
    AgeFile(f.Path("a1"));
    AgeFile(f.dir);
    // The first load reads the file and the second may be answered from memory, so the store holds
    // "Anna" when the edit comes.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(f.store->Load("a1")->name, "Anna");
    ASSERT_EQ(f.store->ListAll()->size(), 1u);
    c.edit(f);
    base::Result<Agent> got = f.store->Load("a1");
    base::Result<std::vector<Agent>> listed = f.store->ListAll();
    ASSERT_TRUE(listed.ok());
    if (*c.want_name == '\0') {
      EXPECT_TRUE(got.error().Is(kErrAgentNotFound));
      EXPECT_TRUE(listed->empty());
      // There is no record to look at after a removal, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->name, c.want_name);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, c.want_name);
  }
  // A record put in by hand joins the list.
  StoreFolder f;
  f.Put("a1", R"({"id":"a1","name":"Anna","class":"x","created_at":"2026-01-01T00:00:00Z"})");
  // Ages the folder so that its list of ids counts as settled. Adding "a2" then changes the
  // folder's times, which is the store's only sign that the list is out of date.
  AgeFile(f.dir);
  ASSERT_EQ(f.store->ListAll()->size(), 1u);
  f.Put("a2", R"({"id":"a2","name":"Bert","class":"x","created_at":"2026-01-02T00:00:00Z"})");
  base::Result<std::vector<Agent>> listed = f.store->ListAll();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "Bert");
}

TEST(AgentStore, NotedActivityShowsAtOnceAndReachesTheFileCoalesced) {
  const int64_t t1 = TimeOf("2026-03-01T10:00:00Z");
  const int64_t t2 = TimeOf("2026-03-01T10:00:05Z");
  StoreFolder f;
  base::Result<Agent> a = f.store->Create(NamedOptions("busy", "developer"));
  ASSERT_TRUE(a.ok());
  const std::string created = f.Bytes(a->id);
  // t2 is five seconds after t1. The later time is noted first, so a store that simply kept the
  // last value would show t1.
  f.store->NoteActivity(a->id, t2);
  f.store->NoteActivity(a->id, t1);  // an earlier time never moves it back
  EXPECT_EQ(f.store->Load(a->id)->last_active_at, t2);
  EXPECT_EQ((*f.store->List())[0].last_active_at, t2);
  // The file must still be as created. This holds only while the check runs within
  // kActivityWriteDelay of the first note.
  EXPECT_EQ(f.Bytes(a->id), created) << "written at once";

  Agent want = *a;
  want.last_active_at = t2;
  f.store->Flush();
  EXPECT_EQ(f.Bytes(a->id), EncodeAgent(want));

  // A write of the record carries what was noted since.
  f.store->NoteActivity(a->id, t2 + 1);
  // The patch names no time, yet the record it writes must include the activity noted just before
  // it.
  ASSERT_TRUE(f.store->ApplyPatch(a->id, NamePatch("renamed")).ok());
  want.name = "renamed";
  want.last_active_at = t2 + 1;
  EXPECT_EQ(f.Bytes(a->id), EncodeAgent(want));

  // Without Flush it lands within the delay; a closed store writes the rest.
  f.store->NoteActivity(a->id, t2 + 2);
  want.last_active_at = t2 + 2;
  // The limit is the 2000 ms delay rounded up to whole seconds plus 20 more, 22 in all; the slack
  // is for slow machines, and the wait should end far sooner.
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return f.Bytes(a->id) == EncodeAgent(want); },
                             std::chrono::ceil<std::chrono::seconds>(kActivityWriteDelay) + std::chrono::seconds(20),
                             "the noted activity in the record's file"));
  f.store->NoteActivity(a->id, t2 + 3);
  // Destroys the store right after a note, so the time can reach the file only through the
  // destructor.
  f.store.reset();
  want.last_active_at = t2 + 3;
  EXPECT_EQ(f.Bytes(a->id), EncodeAgent(want));

  // Activity of a deleted agent, or of an id that is no file, writes nothing.
  f.store = std::move(*NewStore(f.dir));
  f.store->NoteActivity(a->id, t2 + 4);
  // The activity noted just before is still waiting. Deleting the agent must not let the Flush
  // below bring its file back.
  ASSERT_TRUE(f.store->Delete(a->id).ok());
  f.store->NoteActivity("../x", t2 + 4);
  f.store->NoteActivity("ghost", t2 + 4);
  f.store->Flush();
  EXPECT_TRUE(FolderEntries(f.dir).empty());
}

TEST(AgentStoreConcurrency, ParallelPatchesOfOneAgentLoseNothing) {
  StoreFolder f;
  base::Result<Agent> a = f.store->Create(NamedOptions("start"));
  ASSERT_TRUE(a.ok());
  constexpr int kRounds = 15;
  using Setter = void (*)(UpdatePatch&, const std::string&);
  // Each setter changes a field that no other setter touches. If two patches could overlap, one
  // would write back a stale copy of the other's field.
  const Setter setters[] = {
      [](UpdatePatch& p, const std::string& v) { p.name = v; },
      [](UpdatePatch& p, const std::string& v) { p.system_prompt = v; },
      [](UpdatePatch& p, const std::string& v) { p.tools = std::vector<std::string>{v}; },
      [](UpdatePatch& p, const std::string& v) { p.model_override = v; },
      [](UpdatePatch& p, const std::string& v) { p.avatar = v; },
      [](UpdatePatch& p, const std::string& v) { p.department_id = v; },
      [](UpdatePatch& p, const std::string& v) { p.instructions_mode = v; },
      [](UpdatePatch& p, const std::string& v) { p.allowed_mcp_servers = std::vector<std::string>{v}; },
  };
  {
    // The inner block ends by joining the threads, so the checks after it see the final state.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < std::size(setters); ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          UpdatePatch patch;
          setters[t](patch, "t" + std::to_string(t) + "-" + std::to_string(i));
          EXPECT_TRUE(f.store->ApplyPatch(a->id, patch).ok());
          // Loads run beside the patches of the other threads, so reads under the shared lock
          // alternate with exclusive writes.
          EXPECT_TRUE(f.store->Load(a->id).ok());
        }
      });
    }
  }
  base::Result<Agent> got = f.store->Load(a->id);
  ASSERT_TRUE(got.ok());
  // With 15 rounds the last value of each thread ends in "-14", for example "t0-14" for the name.
  const std::string last = "-" + std::to_string(kRounds - 1);
  EXPECT_EQ(got->name, "t0" + last);
  EXPECT_EQ(got->system_prompt, "t1" + last);
  EXPECT_EQ(got->tools, std::vector<std::string>{"t2" + last});
  EXPECT_EQ(got->model_override, "t3" + last);
  EXPECT_EQ(got->avatar, "t4" + last);
  EXPECT_EQ(got->department_id, "t5" + last);
  EXPECT_EQ(got->instructions_mode, "t6" + last);
  EXPECT_EQ(got->allowed_mcp_servers, std::vector<std::string>{"t7" + last});
  // All writes of this agent use the same temporary name, so a leftover would appear here as a
  // second entry.
  EXPECT_EQ(FolderEntries(f.dir), std::vector<std::string>{a->id + ".json"});
}

}  // namespace
}  // namespace velmar::agents
