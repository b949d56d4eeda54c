/*
 * Sends requests to a running server through FrontDoor and compares status, headers and body with
 * what the brain store and the files on disk hold. The fixture builds a new door with a database
 * for each test, so a test starts without pages, and its steps build on one another in order.
 * Pages are set up and inspected directly in the store where the routes would hide something. A
 * last test runs without a database to see which routes still answer.
 */
#include "server/knowledge/brain_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "server/server_test_fixture.h"

namespace velmar::server::knowledge {
namespace {

using testing::FrontDoor;
using Strings = std::vector<std::string>;

// Returns the keys in the order they stand in the reply, so that comparing the lists checks the
// order as well as the names.
Strings BrainJsonKeys(const base::OrderedJson& j) {
  Strings keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class BrainRoutesTest : public ::testing::Test {
 protected:
  BrainRoutesTest() : door_({.with_database = true}) {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a store
    // that is not there.
    ASSERT_NE(door_.deps().database, nullptr);
    door_.Start();
  }
  // Sends one authorized request. A failed transport is recorded without ending the test, and the
  // empty response returned in its place makes the caller's own checks fail instead of reading a
  // missing value.
  testsupport::HttpTestResponse Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // For replies that carry JSON. Text that does not parse becomes an empty value, so the checks
  // that follow report the difference.
  base::OrderedJson CallJson(std::string_view method, const std::string& target, std::string_view body, int want) {
    testsupport::HttpTestResponse r = Call(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return base::ParseOrderedJson(r.body).value_or(base::OrderedJson());
  }
  // Compares the whole error body, not just a part of it; the server ends error texts with a
  // newline, which the cases leave out.
  void ExpectError(std::string_view method, const std::string& target, std::string_view body, int status,
                   const std::string& text) {
    testsupport::HttpTestResponse r = Call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << " " << body;
    EXPECT_EQ(r.body, text + "\n") << method << " " << target << " " << body;
  }
  // Reads past the routes and also sees deleted pages, so it shows what is stored and not what a
  // route chooses to show.
  store::BrainPage Page(const std::string& slug) {
    return door_.deps()
        .brain_store->GetIncludingDeleted(base::Context::Background(), door_.deps().workspace, slug)
        .value();
  }
  // Sets no type, which leaves the choice to the store; the mirror test relies on that coming out
  // as "project".
  store::BrainPage MakePage(const std::string& slug, const std::string& owner, std::vector<std::string> tags = {}) {
    store::BrainPageCreateOptions o;
    o.workspace_id = door_.deps().workspace;
    o.slug = slug;
    o.title = "Title " + slug;
    o.body = "body of " + slug;
    o.owner_agent_id = owner;
    o.tags = std::move(tags);
    o.source = "src";
    o.confidence = 0.5;
    return door_.deps().brain_store->Create(base::Context::Background(), o).value();
  }

  FrontDoor door_;
};

TEST_F(BrainRoutesTest, CreateOverwriteChangeArchiveAndDelete) {
  // Slug and title carry outer spaces to show that they are trimmed, the body to show that it is
  // not. The type is left out and one tag has a capital letter, so the reply also shows the
  // store's default type and lower-case tags.
  base::OrderedJson made =
      CallJson("POST", "/v1/brain-pages",
               R"({"slug":" notes ","title":"  Notes ","body":" b ","tags":["A","b"],"timeline":"t1","source":"s1",)"
               R"("owner_agent_id":"a1","confidence":0.5})",
               201);
  EXPECT_EQ(BrainJsonKeys(made), (Strings{"id", "workspace_id", "slug", "type", "title", "tags", "body", "timeline",
                                          "source", "owner_agent_id", "confidence", "created_at", "updated_at"}));
  EXPECT_EQ(made["slug"], "notes");
  EXPECT_EQ(made["title"], "Notes");
  EXPECT_EQ(made["body"], " b ");  // stored as sent
  EXPECT_EQ(made["type"], "project");
  EXPECT_EQ(made["workspace_id"], door_.deps().workspace);
  EXPECT_EQ(made["tags"].dump(), R"(["a","b"])");
  EXPECT_EQ(made["confidence"].dump(), "0.5");
  // The reply gives the time in the local zone, so it is parsed back and compared as a point in
  // time, which holds in whatever zone the test runs.
  EXPECT_EQ(base::ParseRFC3339(made["created_at"].get<std::string>()).value(), Page("notes").created_at);

  // The same slug overwrites: an empty type, timeline or source and a
  // missing list keep what is stored; the owner follows the request.
  base::OrderedJson over = CallJson("POST", "/v1/brain-pages", R"({"slug":"notes","title":"N2","body":"b2"})", 200);
  // The same id, together with status 200 in place of 201, shows that the page was changed and no
  // second one made.
  EXPECT_EQ(over["id"], made["id"]);
  EXPECT_EQ(over["title"], "N2");
  EXPECT_EQ(over["tags"].dump(), R"(["a","b"])");
  EXPECT_EQ(over["timeline"], "t1");
  EXPECT_EQ(over["source"], "s1");
  EXPECT_EQ(over["owner_agent_id"], "");
  EXPECT_EQ(over["confidence"].dump(), "0.5");
  // An empty list is a value, unlike a missing one: it clears the tags that the request before had
  // kept.
  over = CallJson("POST", "/v1/brain-pages", R"({"slug":"notes","title":"N3","body":"b3","tags":[],"type":"x"})", 200);
  EXPECT_EQ(over["tags"].dump(), "[]");
  EXPECT_EQ(over["type"], "x");

  // None of these requests may change the page "notes", because the steps after the loop expect it
  // live and still titled N3. The archive cases without a valid confirm fail before the store is
  // asked, and "burn" fails although it is confirmed.
  struct ErrorCase {
    const char* method;
    std::string target;
    const char* body;
    int status;
    std::string text;
  } errors[] = {
      {"POST", "/v1/brain-pages", R"({"title":"t","body":"   "})", 400, "title and body required"},
      {"POST", "/v1/brain-pages", R"({"title":" ","body":"b"})", 400, "title and body required"},
      {"POST", "/v1/brain-pages", R"({"title":"t","body":"b","color":1})", 400,
       R"(decode: json: unknown field "color")"},
      {"POST", "/v1/brain-pages", R"({"title":5,"body":"b"})", 400, R"(decode: json: field "title" must be a string)"},
      {"GET", "/v1/brain-pages/%20", "", 400, "slug required"},
      {"GET", "/v1/brain-pages/missing", "", 404, "brain page not found"},
      {"PATCH", "/v1/brain-pages/notes", R"({"slug":"other"})", 400, R"(decode: json: unknown field "slug")"},
      {"PATCH", "/v1/brain-pages/missing", R"({"title":"x"})", 404, "brain page not found"},
      {"POST", "/v1/brain-pages/notes/archive", "", 400, "confirm=true required"},
      {"POST", "/v1/brain-pages/notes/archive", R"({"action":"archive"})", 400, "confirm=true required"},
      {"POST", "/v1/brain-pages/notes/archive", R"({"confirm":"yes"})", 400, "confirm=true required"},
      {"POST", "/v1/brain-pages/notes/archive", "not json", 400, "confirm=true required"},
      {"POST", "/v1/brain-pages/notes/archive", R"({"action":"burn","confirm":true})", 400,
       "action must be archive or restore"},
      {"POST", "/v1/brain-pages/missing/archive", R"({"confirm":true})", 404, "brain page not found"},
      {"DELETE", "/v1/brain-pages/missing", "", 404, "brain page not found"},
  };
  for (const ErrorCase& c : errors) ExpectError(c.method, c.target, c.body, c.status, c.text);

  // A null list counts as not sent, and fields that are missing stay as they were.
  base::OrderedJson patched = CallJson("PATCH", "/v1/brain-pages/notes", R"({"body":"patched","tags":null})", 200);
  EXPECT_EQ(patched["body"], "patched");
  EXPECT_EQ(patched["title"], "N3");

  // The action is written in capitals with spaces around it and still has to match.
  base::OrderedJson archived =
      CallJson("POST", "/v1/brain-pages/notes/archive", R"({"action":" ARCHIVE ","confirm":true})", 200);
  EXPECT_TRUE(archived.contains("archived_at"));
  EXPECT_EQ(BrainJsonKeys(archived).back(), "archived_at");
  // The same page is hidden from a plain GET and shown with include_archived, so it is archived
  // and not gone.
  ExpectError("GET", "/v1/brain-pages/notes", "", 404, "brain page not found");
  EXPECT_EQ(CallJson("GET", "/v1/brain-pages/notes?include_archived=true", "", 200)["body"], "patched");
  // An archived page is not live: overwriting it fails in the store.
  testsupport::HttpTestResponse blocked = Call("POST", "/v1/brain-pages", R"({"slug":"notes","title":"t","body":"b"})");
  EXPECT_EQ(blocked.status, 500);
  // rfind with position 0 can match only at the start, which makes this a test for the prefix; the
  // store's own text after it is left open.
  EXPECT_EQ(blocked.body.rfind("brain page update: ", 0), 0u) << blocked.body;
  base::OrderedJson restored =
      CallJson("POST", "/v1/brain-pages/notes/archive", R"({"action":"Restore","confirm":true})", 200);
  // Restoring removes the key altogether; it does not stay behind with a null or an empty time.
  EXPECT_FALSE(restored.contains("archived_at"));

  testsupport::HttpTestResponse gone = Call("DELETE", "/v1/brain-pages/notes");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // Deleting goes further than archiving: include_archived does not bring the page back.
  ExpectError("GET", "/v1/brain-pages/notes?include_archived=true", "", 404, "brain page not found");
}

TEST_F(BrainRoutesTest, ListFiltersAndLimits) {
  // The order of creation matters, since the lists below are expected newest first. One page
  // belongs to the agent asked for, one to nobody and one to another agent; the two after them are
  // archived and deleted.
  MakePage("own", "a1", {"x"});
  MakePage("global", "");
  MakePage("other", "a2");
  MakePage("hidden", "a1");
  // An Error converts to true when something failed, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(door_.deps().brain_store->Archive(base::Context::Background(), door_.deps().workspace, "hidden"));
  MakePage("dropped", "a1");
  ASSERT_FALSE(door_.deps().brain_store->Delete(base::Context::Background(), door_.deps().workspace, "dropped"));
  // The page "dropped" appears in no case. "False" and "1" are there because only the exact words
  // "false" and "true" switch the flags. Limits of 0, 201 and x fall back to 50, which is more
  // than the three visible pages, so the whole list comes back.
  struct Case {
    std::string query;
    Strings slugs;  // newest first
  } cases[] = {
      {"", {"other", "global", "own"}},
      {"?agent_id=a1", {"global", "own"}},
      {"?agent_id=a1&include_global=False", {"global", "own"}},
      {"?agent_id=a1&include_global=false", {"own"}},
      {"?agent_id=a1&include_archived=true", {"hidden", "global", "own"}},
      {"?agent_id=a1&include_archived=1", {"global", "own"}},
      {"?q=OWN", {"own"}},
      {"?limit=1", {"other"}},
      {"?limit=0", {"other", "global", "own"}},
      {"?limit=201", {"other", "global", "own"}},
      {"?limit=x", {"other", "global", "own"}},
      {"?type=none", {}},
  };
  for (const Case& c : cases) {
    base::OrderedJson list = CallJson("GET", "/v1/brain-pages" + c.query, "", 200);
    // Stops here if the reply is no array, because the loop below reads a slug from every element.
    ASSERT_TRUE(list.is_array()) << c.query;
    Strings slugs;
    for (const auto& p : list) slugs.push_back(p["slug"]);
    EXPECT_EQ(slugs, c.slugs) << c.query;
  }
}

TEST_F(BrainRoutesTest, MirrorWritesTheFileAndImportsEdits) {
  // The three owners decide what a1's mirror holds: its own page and the one without an owner, but
  // not the page of a2.
  MakePage("mine", "a1", {"keep", "these"});
  MakePage("shared", "", {"old"});
  MakePage("theirs", "a2");
  const std::string ws = door_.deps().workspace;
  // The encoded spaces around the id are trimmed, so the path in the reply must name the folder
  // a1.
  base::OrderedJson got = CallJson("GET", "/v1/agents/%20a1%20/brain/markdown", "", 200);
  EXPECT_EQ(BrainJsonKeys(got), (Strings{"path", "body"}));
  const std::string path = ws + "/.velmar/brain/agents/a1/memory.md";
  EXPECT_EQ(got["path"], path);
  // The GET writes the file itself, and the reply has to carry the same text.
  EXPECT_EQ(base::ReadFile(path).value(), got["body"].get<std::string>());
  // File and folder are open to their owner only.
  EXPECT_EQ(testing::FileMode(path), 0600u);
  EXPECT_EQ(testing::FileMode(ws + "/.velmar/brain/agents/a1"), 0700u);
  const std::string doc = got["body"];
  EXPECT_NE(doc.find("slug: mine\n"), std::string::npos);
  EXPECT_NE(doc.find("slug: shared\n"), std::string::npos);
  EXPECT_EQ(doc.find("slug: theirs"), std::string::npos);

  // Edit: mine gets a new body, an edited type and no tags line; shared an
  // empty tags line; a section for a page nobody has is skipped.
  std::string edited = doc;
  // Replaces the first match only. ASSERT_NE leaves just the lambda when the text is not found:
  // the failure is recorded, the edit is skipped and the test runs on.
  auto replace = [&edited](const std::string& from, const std::string& to) {
    const size_t at = edited.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    edited.replace(at, from.size(), to);
  };
  replace("body of mine", "edited body\n\nsecond paragraph");
  // The slug line is part of the search text so that the edit hits the section of this page and no
  // other one with the same type.
  replace("slug: mine\ntype: project", "slug: mine\ntype: decision");
  replace("tags: keep, these\n", "");
  replace("tags: old\n", "tags:\n");
  // Well formed apart from its slug, which no page has, so the missing page is the one reason to
  // skip it.
  edited += "\n## Ghost\n\n<!-- brain-page\nslug: ghost\n-->\n\n### Body\n\nnothing\n";
  base::OrderedJson put =
      CallJson("PUT", "/v1/agents/a1/brain/markdown", base::Dump(base::OrderedJson{{"body", edited}}), 200);
  EXPECT_EQ(BrainJsonKeys(put), (Strings{"path", "body", "imported_count"}));
  // Three sections were sent, and mine and shared were updated; the one for ghost does not count.
  EXPECT_EQ(put["imported_count"], 2);
  EXPECT_EQ(put["body"], edited);
  // The file keeps the text as sent, with the skipped section and the edited type that the import
  // did not take over.
  EXPECT_EQ(base::ReadFile(path).value(), edited);
  const store::BrainPage mine = Page("mine");
  EXPECT_EQ(mine.body, "edited body\n\nsecond paragraph");
  // The edited type is ignored. A removed tags line keeps the stored tags, while the empty tags
  // line of the shared page clears them.
  EXPECT_EQ(mine.type, "project");
  EXPECT_EQ(mine.tags, (Strings{"keep", "these"}));
  EXPECT_EQ(mine.owner_agent_id, "a1");
  EXPECT_EQ(mine.title, "Title mine");
  EXPECT_EQ(Page("shared").tags, Strings{});
  EXPECT_EQ(Page("theirs").body, "body of theirs");

  // Nothing to import: imported_count is left out.
  base::OrderedJson none = CallJson("PUT", "/v1/agents/a1/brain/markdown", R"({"body":"# empty\n"})", 200);
  EXPECT_FALSE(none.contains("imported_count"));

  // The ids arrive percent-encoded: %2E is a dot, %2F a slash, %5C a backslash and %20 a space,
  // which is trimmed to nothing. The NUL byte gets a text of its own, which the route handlers do
  // not write.
  struct Refused {
    std::string id;
    const char* text;
  } refused[] = {{"..", "invalid agent id"},    {"%2E", "invalid agent id"},   {"a%2Fb", "invalid agent id"},
                 {"a%5Cb", "invalid agent id"}, {"a%00b", "bad request: path holds a NUL byte"}, {"%20", "agent id required"}};
  for (const Refused& r : refused) {
    ExpectError("GET", "/v1/agents/" + r.id + "/brain/markdown", "", 400, r.text);
    ExpectError("PUT", "/v1/agents/" + r.id + "/brain/markdown", R"({"body":""})", 400, r.text);
  }
  ExpectError("PUT", "/v1/agents/a1/brain/markdown", R"({"body":1})", 400,
              R"(decode: json: field "body" must be a string)");
  // Mirror bodies may pass the 1 MiB of the other routes, up to 2 MiB.
  const std::string big(1536 * 1024, 'x');
  EXPECT_EQ(Call("PUT", "/v1/agents/a1/brain/markdown", R"({"body":")" + big + R"("})").status, 200);
  testsupport::HttpTestResponse huge =
      Call("PUT", "/v1/agents/a1/brain/markdown", R"({"body":")" + big + big + R"("})");
  // A body over the limit shows up as a failure to decode, not with a status of its own.
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body.rfind("decode: ", 0), 0u) << huge.body.substr(0, 100);
  // The refused request must leave the file of the accepted one before it in place.
  EXPECT_EQ(base::ReadFile(path).value().size(), big.size());
  // No mirror was asked for a2, so owning a page alone must not create its folder.
  EXPECT_FALSE(base::FileExists(ws + "/.velmar/brain/agents/a2"));
}

TEST_F(BrainRoutesTest, MemoryFilesReadAndReplaced) {
  // Neither file exists yet: both read as empty bodies, with the paths where a PUT would put them.
  // The user file lies under the home folder, the project file under the workspace.
  base::OrderedJson empty = CallJson("GET", "/v1/memory", "", 200);
  EXPECT_EQ(empty.dump(),
            base::OrderedJson({{"user", {{"path", door_.home() + "/.velmar/USER.md"}, {"body", ""}}},
                               {"project", {{"path", door_.deps().workspace + "/.velmar/MEMORY.md"}, {"body", ""}}}})
                .dump());
  base::OrderedJson saved = CallJson("PUT", "/v1/memory/project", R"({"body":"- [2026-01-01] fact\n"})", 200);
  EXPECT_EQ(saved["path"], door_.deps().workspace + "/.velmar/MEMORY.md");
  EXPECT_EQ(base::ReadFile(door_.deps().workspace + "/.velmar/MEMORY.md").value(), "- [2026-01-01] fact\n");
  CallJson("PUT", "/v1/memory/user", R"({"body":"u"})", 200);
  base::OrderedJson both = CallJson("GET", "/v1/memory", "", 200);
  EXPECT_EQ(both["user"]["body"], "u");
  EXPECT_EQ(both["project"]["body"], "- [2026-01-01] fact\n");
  // A FIFO in place of a memory file reads as empty instead of holding the request.
  ASSERT_EQ(::unlink((door_.deps().workspace + "/.velmar/MEMORY.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((door_.deps().workspace + "/.velmar/MEMORY.md").c_str(), 0600), 0);
  base::OrderedJson fifo = CallJson("GET", "/v1/memory", "", 200);
  EXPECT_EQ(fifo["project"]["body"], "");
  // The odd entry affects its own part of the reply only; the other file is still read.
  EXPECT_EQ(fifo["user"]["body"], "u");
  // The kind must match exactly, so a capital letter is refused like an unknown word.
  ExpectError("PUT", "/v1/memory/team", R"({"body":"x"})", 400, "kind must be 'user' or 'project'");
  ExpectError("PUT", "/v1/memory/User", R"({"body":"x"})", 400, "kind must be 'user' or 'project'");
  ExpectError("PUT", "/v1/memory/user", "[1]", 400, "decode: json: cannot unmarshal array into an object");
}

// Built without the fixture because it needs a door that has no database and therefore no brain
// store.
TEST(BrainRoutesWithoutDatabase, StoreRoutesAnswerUnavailable) {
  FrontDoor door;
  door.deps().weftmap_bin = "/bin/true";
  door.Start();
  // The page and mirror routes answer 503 from the table's needs, while the two knowledge routes
  // word the missing store in their own way, the rebuild even with a 400.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* text;
  } cases[] = {
      {"GET", "/v1/brain-pages", 503, "brain memory store unavailable"},
      {"POST", "/v1/brain-pages", 503, "brain memory store unavailable"},
      {"PATCH", "/v1/brain-pages/x", 503, "brain memory store unavailable"},
      {"GET", "/v1/agents/a1/brain/markdown", 503, "brain memory store unavailable"},
      {"PUT", "/v1/agents/a1/brain/markdown", 503, "brain memory store unavailable"},
      {"POST", "/v1/knowledge/rebuild", 400, "knowledge: brain store is not configured"},
      {"GET", "/v1/knowledge/search", 503, "knowledge search unavailable: brain store is not configured"},
  };
  for (const Case& c : cases) {
    // The empty object would fail the create route's check for title and body with a 400, so the
    // 503 shows that the store is checked before the handler runs.
    auto r = door.Do(c.method, c.target, door.Auth(), "{}");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, std::string(c.text) + "\n") << c.method << " " << c.target;
  }
  // The memory files and the status need no database.
  auto memory = door.Do("GET", "/v1/memory", door.Auth());
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(memory->status, 200);
  auto status = door.Do("GET", "/v1/knowledge/status", door.Auth());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status, 200) << status->body;
  // Without a store the status reports no pages and does not fail.
  EXPECT_EQ(base::ParseJson(status->body).value()["brain_page_count"], 0);
}

}  // namespace
}  // namespace velmar::server::knowledge
