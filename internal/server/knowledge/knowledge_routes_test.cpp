/*
 * Drives the knowledge rebuild, status, search and graph file routes over HTTP, for the most part
 * with a scripted builder in place of the real one. A test picks the builder's behaviour by
 * writing a scenario file before the rebuild, and learns from a log file how often it ran, with
 * which environment and under which process id. Pages go straight into the brain store under the
 * door's workspace, then the answers are compared with what the graph folder holds. Settings such
 * as the builder path or the graph folder are put into the dependencies before Start.
 */
#include "server/knowledge/knowledge_routes.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <future>
#include <optional>

#include "agents/agent_store.h"
#include "base/files.h"
#include "base/json.h"
#include "server/core/daemon_state.h"
#include "server/core/http_replies.h"
#include "server/run.h"
#include "server/server_test_fixture.h"
#include "server/turns/runtime_factory.h"
#include "store/test_database.h"

namespace velmar::server::knowledge {
namespace {

using namespace std::chrono_literals;
using testing::FrontDoor;
using Strings = std::vector<std::string>;

// The zero time as the status writes it: a workspace without pages reports it as
// latest_brain_page_updated_at, so a real build time must differ from it.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// Returns the keys in the order they were written, so comparing the list checks the order of the
// fields as well as their presence.
Strings KnowledgeJsonKeys(const base::OrderedJson& j) {
  Strings keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The stand-in builder behind a wrapper that reads its scenario from a file
// and logs to another, so one daemon can play several builders.
class FakeWeftmap {
 public:
  // The wrapper reads the scenario file at each start, so Play takes effect on the next rebuild
  // without a daemon restart. It ends in exec, which keeps the process id: the builder is the very
  // process the daemon started and can kill.
  FakeWeftmap() {
    bin_ = tmp_.Join("velmar-weftmap");
    const std::string script = "#!/bin/sh\nFAKE_SCENARIO=\"$(cat '" + tmp_.Join("scenario") +
                               "' 2>/dev/null)\"\nFAKE_LOG='" + tmp_.Join("log") +
                               "'\nexport FAKE_SCENARIO FAKE_LOG\nexec '" +
                               testsupport::SourcePath("internal/testsupport/fakes/velmar-weftmap") + "' \"$@\"\n";
    // The execute bits are needed, since a rebuild refuses a builder that is not executable. A
    // base::Error tests true when it holds a failure, so EXPECT_FALSE here means the write
    // succeeded.
    EXPECT_FALSE(base::WriteFileAtomic(bin_, script, 0755));
    Play("graph");
  }
  const std::string& bin() const { return bin_; }
  void Play(const std::string& scenario) { EXPECT_FALSE(base::WriteFileAtomic(tmp_.Join("scenario"), scenario)); }
  // A log that does not exist yet reads as empty, which makes Runs 0 before the first start.
  std::string Log() const { return base::ReadFile(tmp_.Join("log")).value_or(""); }
  // Counts the "run" lines over the whole life of the fake; nothing here clears the log. After one
  // real build and one rebuild without pages it still gives 1.
  int Runs() const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find("run\n"); at != std::string::npos; at = log.find("run\n", at + 1)) ++n;
    return n;
  }

 private:
  // Holds the wrapper, the scenario and the log, so this object has to outlive any daemon that may
  // still start the builder.
  testsupport::TempDir tmp_;
  std::string bin_;
};

// A front door with a database and the scripted builder, started anew for each test.
class KnowledgeRoutesTest : public ::testing::Test {
 protected:
  KnowledgeRoutesTest() : door_({.with_database = true}) {}
  // The brain store is absent without a database, so a missing one stops the test here. The
  // builder path is set before Start because the services are read-only afterwards.
  void SetUp() override {
    ASSERT_NE(door_.deps().database, nullptr);
    door_.deps().weftmap_bin = fake_.bin();
    door_.Start();
  }
  // Sends the door's auth headers followed by the extra ones. A transport failure is recorded and
  // an empty response returned, so the caller runs on and its own checks fail too.
  testsupport::HttpTestResponse Call(std::string_view method, const std::string& target,
                                     testsupport::HttpTestHeaders extra = {}, std::string_view body = {}) {
    testsupport::HttpTestHeaders headers = door_.Auth();
    for (auto& h : extra) headers.push_back(std::move(h));
    auto r = door_.Do(method, target, headers, body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // Checks the status first and shows the body on a mismatch; a body that is not JSON comes back
  // as null instead of stopping the test.
  base::OrderedJson CallJson(std::string_view method, const std::string& target, int want = 200) {
    testsupport::HttpTestResponse r = Call(method, target);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    return base::ParseOrderedJson(r.body).value_or(base::OrderedJson());
  }
  std::string Workspace() { return door_.deps().workspace; }
  // Spelled out instead of calling KnowledgeGraphDir, so a change to the folder layout shows up as
  // a failure here.
  std::string GraphDir() { return Workspace() + "/.velmar/knowledge/graph"; }
  std::string CorpusDir() { return Workspace() + "/.velmar/knowledge/corpus"; }
  // Stores the page directly, without the HTTP route. The words land in the body, where the search
  // test looks for them. A failed ASSERT leaves only this helper, not the test that called it.
  void MakePage(const std::string& slug, const std::string& words = "") {
    store::BrainPageCreateOptions o;
    o.workspace_id = Workspace();
    o.slug = slug;
    o.title = "Title " + slug;
    o.body = "body " + words;
    ASSERT_TRUE(door_.deps().brain_store->Create(base::Context::Background(), o).ok());
  }

  // Declared before the door, so it is destroyed after it and the wrapper script exists for as
  // long as the door may run it.
  FakeWeftmap fake_;
  FrontDoor door_;
};

// Follows one good rebuild from the builder's arguments and environment to the served page, then
// archives a page to see the graph become out of date.
TEST_F(KnowledgeRoutesTest, RebuildExportsRunsTheBuilderAndServesTheGraph) {
  MakePage("one");
  MakePage("two");
  base::OrderedJson built = CallJson("POST", "/v1/knowledge/rebuild");
  // The rebuild answers with the status fields in their usual order and adds "command" at the end.
  EXPECT_EQ(KnowledgeJsonKeys(built),
            (Strings{"workspace", "corpus_dir", "graph_dir", "graph_available", "graph_updated_at", "weftmap_bin",
                     "weftmap_bin_ready", "brain_page_count", "latest_brain_page_updated_at", "exported_doc_count",
                     "dirty", "last_rebuild_output", "developer_graph_safe", "product_graph_servable", "command"}));
  // The exact argument list: the corpus folder is the input, and the graph folder follows --out.
  EXPECT_EQ(built["command"], base::OrderedJson({fake_.bin(), "update", CorpusDir(), "--out", GraphDir(), "--force"}));
  EXPECT_EQ(built["graph_available"], true);
  EXPECT_EQ(built["product_graph_servable"], true);
  EXPECT_EQ(built["weftmap_bin_ready"], true);
  EXPECT_EQ(built["brain_page_count"], 2);
  EXPECT_EQ(built["exported_doc_count"], 2);
  EXPECT_EQ(built["dirty"], false);
  EXPECT_NE(built["graph_updated_at"], kZero);
  // Standard output and standard error in one text, trimmed.
  EXPECT_EQ(built["last_rebuild_output"], "[weftmap] reading 2 documents\n[weftmap] wrote graph.html");

  const std::string log = fake_.Log();
  EXPECT_NE(log.find("env=VELMAR_WEFTMAP_OUT=" + GraphDir() + "\n"), std::string::npos) << log;
  // The daemon shares this process's environment, so the variable must be set here; otherwise its
  // absence from the builder's log would prove nothing.
  ASSERT_NE(std::getenv("DATABASE_URL"), nullptr);
  EXPECT_EQ(log.find("env=DATABASE_URL"), std::string::npos) << log;

  testsupport::HttpTestResponse page = Call("GET", "/v1/weftmap/graph.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, base::ReadFile(GraphDir() + "/graph.html").value());
  // Both ends of a byte range count, so 0-8 asks for nine bytes, exactly the length of
  // "<!doctype".
  testsupport::HttpTestResponse part = Call("GET", "/v1/weftmap/graph.html", {{"Range", "bytes=0-8"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<!doctype");
  testsupport::HttpTestResponse cached =
      Call("GET", "/v1/weftmap/graph.html", {{"If-Modified-Since", page.Header("Last-Modified")}});
  // The page's own modification time is sent back, so nothing is newer and only the 304 is due.
  EXPECT_EQ(cached.status, 304);

  // Later status reads still show what the rebuild printed; an archive after
  // the build makes the graph out of date although the page is no longer
  // exported.
  base::OrderedJson status = CallJson("GET", "/v1/knowledge/status");
  EXPECT_EQ(status["last_rebuild_output"], built["last_rebuild_output"]);
  EXPECT_FALSE(status.contains("last_rebuild_error"));
  // "command" belongs to the answer of a rebuild; a plain status read leaves it out.
  EXPECT_FALSE(status.contains("command"));
  EXPECT_EQ(status["dirty"], false);
  ASSERT_FALSE(door_.deps().brain_store->Archive(base::Context::Background(), Workspace(), "one"));
  status = CallJson("GET", "/v1/knowledge/status");
  EXPECT_EQ(status["dirty"], true);
  // Two pages were made and one archived; only live pages are counted.
  EXPECT_EQ(status["brain_page_count"], 1);
  EXPECT_EQ(
      CallJson("GET", "/v1/weftmap/status").dump(),
      base::OrderedJson({{"graph_dir_available", true}, {"weftmap_bin", fake_.bin()}, {"weftmap_bin_ready", true}})
          .dump());
}

// Takes one workspace through four rebuilds: a good one, one without pages, a failing one and one
// whose graph is too large for a page.
TEST_F(KnowledgeRoutesTest, NoPagesKeepsTheGraphAndFailuresCarryTheOutput) {
  MakePage("only");
  CallJson("POST", "/v1/knowledge/rebuild");
  ASSERT_FALSE(door_.deps().brain_store->Delete(base::Context::Background(), Workspace(), "only"));
  // With the only page deleted there is nothing to build: the call succeeds with a null command,
  // and the graph of the first build stays in place.
  base::OrderedJson none = CallJson("POST", "/v1/knowledge/rebuild");
  EXPECT_EQ(none["last_rebuild_output"], "no brain pages to index");
  EXPECT_TRUE(none["command"].is_null());
  EXPECT_EQ(none["exported_doc_count"], 0);
  EXPECT_EQ(none["graph_available"], true);
  // Still the run of the first rebuild; the one without pages did not start the builder.
  EXPECT_EQ(fake_.Runs(), 1);
  EXPECT_EQ(Call("GET", "/v1/weftmap/graph.html").status, 200);

  MakePage("again");
  fake_.Play("fail");
  // A builder that exits with 1 turns into a 400 whose text holds the exit status and then all it
  // printed. It read one document, the page made just above.
  testsupport::HttpTestResponse failed = Call("POST", "/v1/knowledge/rebuild");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body,
            "knowledge: velmar-weftmap rebuild failed: exit status 1\n"
            "[weftmap] reading 1 documents\nerror: extraction failed: bad corpus\n");

  // A graph over 5000 nodes: no page, so none of the three files is served.
  fake_.Play("large");
  // The builder succeeds here, so the status is 200, yet graph_available is false: the graph.html
  // of the first build does not outlive a build that makes no page.
  base::OrderedJson large = CallJson("POST", "/v1/knowledge/rebuild");
  EXPECT_EQ(large["graph_available"], false);
  EXPECT_NE(large["last_rebuild_output"].get<std::string>().find("too large for HTML viz"), std::string::npos);
  // graph.json is on disk, so its 404 below comes from the missing graph.html and not from a
  // missing file.
  EXPECT_TRUE(base::FileExists(GraphDir() + "/graph.json"));
  for (const char* file : {"graph.html", "graph.json", "GRAPH_REPORT.md"}) {
    testsupport::HttpTestResponse r = Call("GET", std::string("/v1/weftmap/") + file);
    EXPECT_EQ(r.status, 404) << file;
    EXPECT_EQ(r.body, "file does not exist\n") << file;
  }
}

// Calls the rebuild and the status directly with chosen options, since a started door has its
// parts already filled in.
TEST_F(KnowledgeRoutesTest, RebuildRefusesWithoutItsParts) {
  // A file beside the workspace that exists but has no execute bit.
  const std::string plain = door_.deps().workspace + "-plain";
  ASSERT_FALSE(base::WriteFileAtomic(plain, "x", 0644));
  store::BrainPageStore* pages = door_.deps().brain_store.get();
  // Each row spoils exactly one part and keeps the others valid, so the message must name that
  // part. The last row gives a folder as the builder, which is refused even though folders usually
  // carry execute bits.
  struct Case {
    KnowledgeOptions options;
    std::string text;
  } cases[] = {
      {{.workspace = "", .brain_store = pages, .weftmap_bin = fake_.bin()}, "knowledge: workspace is not configured"},
      {{.workspace = Workspace(), .brain_store = nullptr, .weftmap_bin = fake_.bin()},
       "knowledge: brain store is not configured"},
      {{.workspace = Workspace(), .brain_store = pages, .weftmap_bin = ""},
       "knowledge: bundled velmar-weftmap helper is not configured"},
      {{.workspace = Workspace(), .brain_store = pages, .weftmap_bin = plain},
       "knowledge: bundled velmar-weftmap helper is not executable: " + plain},
      {{.workspace = Workspace(), .brain_store = pages, .weftmap_bin = "/"},
       "knowledge: bundled velmar-weftmap helper is not executable: /"},
  };
  for (const Case& c : cases) {
    base::Result<base::OrderedJson> r = RebuildKnowledgeGraph(base::Context::Background(), c.options);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // Default options have an empty workspace, which the status refuses just as the rebuild does.
  EXPECT_EQ(BuildKnowledgeStatus(base::Context::Background(), {}).error().Message(),
            "knowledge: workspace is not configured");

  // A fresh workspace: no graph and so no graph time, nothing dirty.
  base::OrderedJson fresh =
      BuildKnowledgeStatus(base::Context::Background(), {.workspace = Workspace(), .brain_store = pages}).value();
  // The two times differ when there is nothing to report: the graph's is left out, the latest
  // page's is written as the zero time.
  EXPECT_FALSE(fresh.contains("graph_updated_at"));
  EXPECT_EQ(fresh["latest_brain_page_updated_at"], kZero);
  EXPECT_EQ(fresh["dirty"], false);
  EXPECT_EQ(fresh["graph_available"], false);
  EXPECT_FALSE(fresh.contains("weftmap_bin"));
  EXPECT_EQ(fresh["weftmap_bin_ready"], false);
  EXPECT_EQ(fresh["developer_graph_safe"], true);
  // The refusals above come before the builder is started.
  EXPECT_EQ(fake_.Runs(), 0);
}

// Covers how the search reads limit and include_archived from the query string.
TEST_F(KnowledgeRoutesTest, SearchLimitsAndArchivedPages) {
  // 55 matches lie between the default limit of 50 and the accepted 200, so the result size tells
  // which limit was used: 50 means the default, 55 means that limit=200 was taken as given.
  for (int i = 0; i < 55; ++i) MakePage("p" + std::to_string(i), "common");
  MakePage("rare", "needle");
  ASSERT_FALSE(door_.deps().brain_store->Archive(base::Context::Background(), Workspace(), "rare"));
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {
      {"q=common", 50},
      {"q=common&limit=0", 50},
      {"q=common&limit=500", 50},
      {"q=common&limit=x", 50},
      {"q=common&limit=3", 3},
      {"q=common&limit=%207%20", 7},
      {"q=common&limit=200", 55},
      {"q=needle", 0},
      {"q=needle&include_archived=true", 1},
      {"q=needle&include_archived=TRUE", 0},
      {"q=common&type=project&limit=1", 1},
  };
  // The limits 0, 500 and x all fall back to 50; 500 is not cut down to a maximum, which would
  // have returned 55. "%207%20" is a 7 between spaces and counts as 7. Only the lower-case "true"
  // brings in archived pages. The type=project row finds pages that were made without naming a
  // type.
  for (const Case& c : cases) {
    testsupport::HttpTestResponse r = Call("GET", "/v1/knowledge/search?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.query;
    base::Json list = base::ParseJson(r.body).value_or(base::Json());
    // A search without hits must still answer with an array; a null or unreadable body fails here.
    ASSERT_TRUE(list.is_array()) << c.query << ": " << r.body;
    EXPECT_EQ(list.size(), c.want) << c.query;
  }
}

// The rebuild's context ends when the client closes its connection, and that must end the child
// process as well.
TEST_F(KnowledgeRoutesTest, ClientThatLeavesKillsTheBuilder) {
  MakePage("slow");
  fake_.Play("sleep");
  // A separate client is used because Call waits for the whole answer, which a sleeping builder
  // does not give.
  auto client = testsupport::HttpTestClient::Connect(door_.addr());
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->SendRequest("POST", "/v1/knowledge/rebuild", door_.Auth()));
  pid_t pid = 0;
  testsupport::WaitUntil(
      [&] {
        const std::string log = fake_.Log();
        const size_t at = log.find("pid=");
        // Waits for the end of the line as well: a half-written "pid=12" of "pid=1234" would name
        // another process.
        if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
        pid = static_cast<pid_t>(std::stol(log.substr(at + 4)));
        return true;
      },
      20s, "the builder's pid line");
  // After a timeout the pid is still 0, and kill with 0 addresses the caller's own process group,
  // so the test must stop here.
  ASSERT_GT(pid, 0) << "the builder never started";
  std::this_thread::sleep_for(100ms);  // let it reach its sleep
  (*client)->Close();
  // Signal 0 only asks whether the process exists. An ended child that has not been waited for
  // still exists, so ESRCH also shows that the daemon has collected it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 20s, "the builder to end"))
      << "builder " << pid << " still runs";
}

// Both callers must get a 200 and the builder must run twice: the second request waits for its own
// build and does not share the first one's result.
TEST_F(KnowledgeRoutesTest, RebuildsOfOneWorkspaceRunOneAtATimeConcurrency) {
  MakePage("a");
  fake_.Play("exclusive");
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed; the joins come before the reads.
  std::vector<testsupport::HttpTestResponse> answers(2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = Call("POST", "/v1/knowledge/rebuild"); });
  }
  for (std::thread& t : threads) t.join();
  for (const testsupport::HttpTestResponse& r : answers) EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fake_.Runs(), 2);
}

// The first door checks which names are served from a configured folder, the second what happens
// once graph.html is gone.
TEST(WeftmapFiles, AllowListAndConfiguredFolder) {
  testsupport::TempDir tmp;
  const std::string graph = tmp.Join("graph");
  ASSERT_FALSE(base::MkdirAll(graph));
  // The fourth file is really there, so its 404 below is due to the list of allowed names.
  for (const char* f : {"graph.html", "graph.json", "GRAPH_REPORT.md", ".weftmap_root"}) {
    ASSERT_FALSE(base::WriteFileAtomic(graph + "/" + f, std::string("content of ") + f, 0644));
  }
  // Lies one level above the graph folder, where "../secret" would lead.
  ASSERT_FALSE(base::WriteFileAtomic(tmp.Join("secret"), "secret", 0644));
  {
    FrontDoor door;
    door.deps().weftmap_dir = graph;
    door.Start();
    struct Case {
      std::string file;
      int status;
      std::string content_type;
      std::string body;
    } cases[] = {
        {"graph.html", 200, "text/html; charset=utf-8", "content of graph.html"},
        {"graph.json", 200, "application/json; charset=utf-8", "content of graph.json"},
        {"GRAPH_REPORT.md", 200, "text/markdown; charset=utf-8", "content of GRAPH_REPORT.md"},
        {"graph%2Ejson", 200, "application/json; charset=utf-8", "content of graph.json"},
        {".weftmap_root", 404, "", "404 page not found\n"},
        {"GRAPH.HTML", 404, "", "404 page not found\n"},
        {"x%2Fgraph.html", 404, "", "404 page not found\n"},
        {"..%2Fsecret", 404, "", "404 page not found\n"},
        {"graph.html%5C", 404, "", "404 page not found\n"},
    };
    // The name is compared after percent-decoding: "graph%2Ejson" is graph.json and is served,
    // while a decoded slash or backslash is refused. Letter case counts, so GRAPH.HTML is unknown.
    for (const Case& c : cases) {
      auto r = door.Do("GET", "/v1/weftmap/" + c.file, door.Auth());
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status, c.status) << c.file;
      // Rows for refused names leave the type empty, and it is not checked for them.
      if (!c.content_type.empty()) {
        EXPECT_EQ(r->Header("Content-Type"), c.content_type) << c.file;
      }
      EXPECT_EQ(r->body, c.body) << c.file;
    }
  }
  // Without graph.html the folder's other files are not served either.
  ASSERT_EQ(::unlink((graph + "/graph.html").c_str()), 0);
  // A second door over the same folder, now without its page.
  FrontDoor door;
  door.deps().weftmap_dir = graph;
  // The workspace's own graph folder is not tried when one is configured.
  ASSERT_FALSE(base::MkdirAll(door.deps().workspace + "/.velmar/knowledge/graph"));
  ASSERT_FALSE(base::WriteFileAtomic(door.deps().workspace + "/.velmar/knowledge/graph/graph.html", "ws", 0644));
  door.Start();
  // The body tells the two refusals apart: "file does not exist" means the name is allowed but no
  // usable folder was found, "404 page not found" that the name or the lookup failed.
  for (const char* file : {"graph.html", "graph.json", "GRAPH_REPORT.md"}) {
    auto r = door.Do("GET", std::string("/v1/weftmap/") + file, door.Auth());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 404) << file;
    EXPECT_EQ(r->body, "file does not exist\n") << file;
  }
  auto status = door.Do("GET", "/v1/weftmap/status", door.Auth());
  ASSERT_TRUE(status.ok());
  // With no builder configured its path is left out of the answer, while the ready flag is still
  // written as false.
  EXPECT_EQ(status->body, "{\"graph_dir_available\":false,\"weftmap_bin_ready\":false}\n");
}

// The link has an allowed name and graph.html is present, so both earlier checks pass and it is
// the file server's lookup that refuses to follow it out of the folder.
TEST(WeftmapFiles, LinkOutOfTheFolderIsNotServed) {
  testsupport::TempDir tmp;
  const std::string graph = tmp.Join("graph");
  ASSERT_FALSE(base::MkdirAll(graph));
  ASSERT_FALSE(base::WriteFileAtomic(graph + "/graph.html", "page", 0644));
  ASSERT_FALSE(base::WriteFileAtomic(tmp.Join("secret"), "secret", 0644));
  std::filesystem::create_symlink(tmp.Join("secret"), graph + "/graph.json");
  FrontDoor door;
  door.deps().weftmap_dir = graph;
  door.Start();
  auto r = door.Do("GET", "/v1/weftmap/graph.json", door.Auth());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

// The agents' knowledge tools reach the same status and rebuild: an
// executive of a running daemon reads the status and rebuilds its
// workspace's graph with the daemon's builder.
TEST(KnowledgeServeTools, AgentToolsReadTheStatusAndRebuild) {
  std::optional<std::string> old_url;
  // Copied into a string because the pointer from getenv may not survive the setenv that follows.
  if (const char* old = std::getenv("DATABASE_URL")) old_url = old;
  ::setenv("DATABASE_URL", store::MigratedTestDatabaseURL().c_str(), 1);
  // Created before the daemon and so destroyed after it; the daemon runs this wrapper as its
  // builder.
  FakeWeftmap fake;
  testsupport::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  // The agent is written to the store before the daemon starts, and its id is what the replaced
  // route runs.
  auto store = agents::NewStore(ws + "/.velmar/agents");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  agents::CreateOptions cto_opts;
  cto_opts.name = "cto";
  cto_opts.class_id = "cto";
  cto_opts.system_prompt = "you lead";
  const agents::Agent cto = (*store)->Create(cto_opts).value();
  // The scripted model answers ask for the status, then for the rebuild, and end the turn with a
  // text. The temporary stream closes at the end of the statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(tmp.Join("stub.json"))
      << R"({"responses":[{"kind":"tool_use","id":"k1","name":"knowledge_status","input":{}},)"
      << R"({"kind":"tool_use","id":"k2","name":"rebuild_knowledge_graph","input":{}},)"
      << R"({"kind":"text","text":"rebuilt"}]})";
  // Adds a route that runs one turn of the agent and answers with each tool's output under the
  // tool's name. The id is copied, but the handler keeps a reference to the dependencies, which
  // must outlive it.
  const RouteReplacements replace_routes = [id = cto.id](ServerDeps& deps) {
    std::vector<RouteHandler> routes;
    routes.push_back({"POST", "/v1/turn", [&deps, id](httpserver::Request& req, httpserver::ResponseWriter& rw) {
                        auto summary = deps.sup->RunTurn(req.Context(), id, req.Body());
                        if (!summary.ok()) return StatusForError(rw, summary.error());
                        base::OrderedJson calls = base::OrderedJson::object();
                        for (const runtime::ToolCallRecord& c : summary->tool_calls) calls[c.tool_name] = c.output;
                        WriteJSON(rw, calls);
                      }});
    return routes;
  };
  cli::Config cfg;
  cfg.provider_name = "stub";
  cfg.endpoint = tmp.Join("stub.json");
  cfg.workspace = ws;
  cfg.home_dir = tmp.Join("home");
  // Port 0 lets the system choose a free port; Start returns the address to use.
  cfg.addr = "127.0.0.1:0";
  cfg.weftmap_bin = fake.bin();
  testing::InProcessDaemon daemon(cfg, tmp.path());
  daemon.ReplaceRoutes(replace_routes);
  const std::string addr = daemon.Start();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  // Registration again after the MCP start-up; a turn in that window would
  // find its agent briefly away.
  (void)daemon.WaitForAgentsRegistered();
  const testsupport::HttpTestHeaders auth = daemon.Auth();
  // Created before the turn, so that the status tool has one page to count and the rebuild
  // something to build.
  auto page = testsupport::HttpDo(addr, "POST", "/v1/brain-pages", auth, R"({"title":"Plan","body":"ship it"})");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 201) << page->body;
  auto turn = testsupport::HttpDo(addr, "POST", "/v1/turn", auth, "rebuild");
  ASSERT_TRUE(turn.ok());
  ASSERT_EQ(turn->status, 200) << turn->body;
  base::Json calls = base::ParseJson(turn->body).value_or(base::Json::object());
  // A tool's output is itself JSON text inside a JSON string, hence the second parse.
  base::Json status = base::ParseJson(calls.value("knowledge_status", "")).value_or(base::Json::object());
  EXPECT_EQ(status.value("workspace", ""), ws) << calls.dump();
  // The fallback of -1 cannot be taken for a real count.
  EXPECT_EQ(status.value("brain_page_count", -1), 1) << calls.dump();
  base::Json rebuilt = base::ParseJson(calls.value("rebuild_knowledge_graph", "")).value_or(base::Json::object());
  EXPECT_EQ(rebuilt.value("graph_available", false), true) << calls.dump();
  EXPECT_TRUE(base::FileExists(ws + "/.velmar/knowledge/graph/graph.html"));
  // Only the rebuild tool started the builder; reading the status did not.
  EXPECT_EQ(fake.Runs(), 1);

  // The daemon runs in this process and shares its environment, so it is stopped before
  // DATABASE_URL is put back.
  EXPECT_FALSE(daemon.Stop());
  old_url ? ::setenv("DATABASE_URL", old_url->c_str(), 1) : ::unsetenv("DATABASE_URL");
}

#ifdef VELMAR_WEFTMAP_BINARY
// Built only when the path of a real builder is defined at compile time. It checks just the
// outcome, without comparing the builder's printed text.
TEST(KnowledgeRealBuilder, RebuildWithTheBundledBuilderMakesAGraph) {
  FrontDoor door({.with_database = true});
  ASSERT_NE(door.deps().database, nullptr);
  door.deps().weftmap_bin = VELMAR_WEFTMAP_BINARY;
  door.Start();
  // Two pages that share words and tags give the builder something to connect.
  for (const char* slug : {"deploy-notes", "release-plan"}) {
    store::BrainPageCreateOptions o;
    o.workspace_id = door.deps().workspace;
    o.slug = slug;
    o.title = std::string("Notes on ") + slug;
    o.body = "The release plan links the deploy notes. Deploy after review.";
    o.tags = {"release", "deploy"};
    ASSERT_TRUE(door.deps().brain_store->Create(base::Context::Background(), o).ok());
  }
  auto r = door.Do("POST", "/v1/knowledge/rebuild", door.Auth());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  base::Json built = base::ParseJson(r->body).value();
  // Prints the builder's output on a failure, which is where the reason would be.
  EXPECT_EQ(built["graph_available"], true) << built["last_rebuild_output"];
  EXPECT_EQ(built["command"][0], VELMAR_WEFTMAP_BINARY);
  auto page = door.Do("GET", "/v1/weftmap/graph.html", door.Auth());
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
}
#endif

}  // namespace
}  // namespace velmar::server::knowledge
