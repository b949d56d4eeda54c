/*
 * Exercises what happens after an agent turn ends: activity entries, token budgets, stored turns,
 * work-log pages and brain pages. The first tests call the pure helpers with fixed inputs. The
 * PostTurnStoreTest cases then write through real stores on a migrated database, some from several
 * threads at once. The last two publish turn.completed events on a real bus and let
 * RunPostTurnLoop consume them. The builders at the top supply the agents, summaries and payloads,
 * so the expected strings further down depend on their fixed values.
 */
#include "server/turns/post_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_store.h"
#include "base/json.h"
#include "base/json_text.h"
#include "catalog/provider_catalog.h"
#include "events/event_bus.h"
#include "runtime/json_forms.h"
#include "server/core/activity_ring.h"
#include "server/core/background_tasks.h"
#include "server/core/budget_tracker.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "settings/settings.h"
#include "store/brain_page_store.h"
#include "store/event_log.h"
#include "store/lesson_store.h"
#include "store/store.h"
#include "store/test_database.h"
#include "store/turn_store.h"
#include "testsupport/testsupport.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;

// n counts units, not bytes: "가" repeated 260 times is 260 characters but 780 bytes in UTF-8,
// which lets the truncation cases tell a character limit from a byte limit.
std::string PostTurnRepeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The model goes in as the agent's override. The loop test relies on this, because its cfg names a
// provider but no model.
agents::Agent PostTurnAgent(agents::Store& store, const std::string& name, const std::string& class_id,
                            const std::string& model) {
  agents::CreateOptions o;
  o.name = name;
  o.class_id = class_id;
  o.model_override = model;
  return store.Create(o).value();
}

// Builds a one-reply turn. The stub provider, the 7 history tokens and the {"path":"a"} tool input
// reappear literally in the encoding expectations, so changing them here breaks PostTurnPayload.
runtime::TurnSummary PostTurnSummary(const std::string& reply, std::vector<std::string> tools = {}, int64_t in = 0,
                                     int64_t out = 0) {
  runtime::TurnSummary s;
  runtime::Message m;
  m.role = "assistant";
  m.content.push_back(runtime::ContentBlock{.type = "text", .text = reply});
  s.assistant_messages.push_back(m);
  // tools was taken by value, so its names can be moved out; each name becomes one call with an
  // empty output and no error.
  for (std::string& t : tools) {
    s.tool_calls.push_back(runtime::ToolCallRecord{.tool_name = std::move(t), .input = R"({"path":"a"})"});
  }
  s.usage = {in, out};
  s.iterations = 1;
  s.stop_reason = "end_turn";
  s.context_breakdown.provider = "stub";
  s.context_breakdown.history_tokens = 7;
  return s;
}

// Writes the event body by hand around runtime::WriteJson. The agent id travels under tenant_id,
// and the iteration count and stop reason are repeated outside the summary.
std::string PostTurnCompletedPayload(const std::string& agent, const std::string& input,
                                     const runtime::TurnSummary& summary) {
  base::JsonWriter w;
  w.BeginObject().Key("tenant_id").String(agent).Key("run_id").String("run-1").Key("input").String(input);
  w.Key("summary");
  runtime::WriteJson(w, summary);
  w.Key("iterations").Int(summary.iterations).Key("stop_reason").String(summary.stop_reason).EndObject();
  return w.Take();
}

// After 201 pushes the oldest id left is 2 and the newest 201, which is 200 entries, so this pins
// the capacity as well as the eviction order.
TEST(ActivityRing, TheEntryPastTheCapacityEvictsTheOldest) {
  ActivityRing ring;
  for (int i = 1; i <= 201; ++i) {
    ring.Push(BuildActivityEvent(std::to_string(i), "t", "", "", "", 0, nullptr));
  }
  std::vector<ActivityEvent> got = ring.Snapshot();
  ASSERT_EQ(got.size(), kActivityRingCapacity);
  EXPECT_EQ(got.front().id, "2");
  EXPECT_EQ(got.back().id, "201");
}

// Checks which keys an entry carries: actor details need an agent found in the store, and a
// payload appears only when it is valid JSON.
TEST(ActivityRing, EntryJsonNamesTheActorAndKeepsThePayload) {
  testsupport::TempDir tmp;
  auto agents_store = agents::NewStore(tmp.Join("agents")).value();
  agents::Agent dev = PostTurnAgent(*agents_store, "Dev", "developer", "");
  dev.avatar = "🦊";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here and below means the
  // call succeeded.
  ASSERT_FALSE(agents_store->Update(dev));
  // An unknown actor keeps its id but gets no name, while an empty actor drops even the id. The
  // "not json" text must vanish from the entry instead of corrupting it.
  struct Case {
    const char* name;
    std::string actor;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> want;  // key, dumped value ("" = absent)
  } cases[] = {
      {"known actor",
       dev.id,
       R"({"b":1,"a":2})",
       {{"actor_name", "\"Dev\""},
        {"actor_avatar", "\"🦊\""},
        {"actor_role", "\"developer\""},
        {"payload", R"({"b":1,"a":2})"}}},
      {"unknown actor", "nobody", "", {{"actor_id", "\"nobody\""}, {"actor_name", ""}, {"payload", ""}}},
      {"no actor", "", "not json", {{"actor_id", ""}, {"payload", ""}}},
  };
  for (const Case& c : cases) {
    ActivityEvent e = BuildActivityEvent("7", "turn.started", "t1", c.actor, c.payload, 1'700'000'000'000'000'000,
                                         agents_store.get());
    std::string text = ActivityEventJson(e);
    // Key order matters: the first payload has b before a, and a parser that sorted keys would
    // hide a payload that had been re-encoded.
    base::OrderedJson j = base::OrderedJson::parse(text);
    EXPECT_EQ(j["id"], "7") << c.name;
    EXPECT_FALSE(j["at"].get<std::string>().empty()) << c.name;
    for (const auto& [key, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(j.contains(key)) << c.name << " " << key;
      } else {
        // Testing contains first makes a missing key read as <absent> in the failure message.
        EXPECT_EQ(j.contains(key) ? j[key].dump() : std::string("<absent>"), value) << c.name << " " << key;
      }
    }
  }
}

// Covers pricing through an alias, tokens without a price, and the one-time report when an agent's
// spending reaches its cap.
TEST(BudgetTracker, AliasesArePricedAsTheirModelAndTheCapIsReportedOnce) {
  const catalog::Model* flash = catalog::LookupModel(catalog::ResolveAlias("deepseek-chat"));
  ASSERT_NE(flash, nullptr);
  // If the alias were itself a catalog id, the test would pass without alias resolution ever being
  // used.
  ASSERT_NE(flash->id, "deepseek-chat");
  ASSERT_TRUE(flash->price.has_value());
  // Prices are per million tokens, so one turn costs the cache-miss input price plus 20 times the
  // output price.
  const double per_turn = (1'000'000 * flash->price->input_cache_miss + 20'000'000 * flash->price->output) / 1e6;

  BudgetTracker tracker;
  // An unknown model counts tokens and costs nothing.
  EXPECT_FALSE(tracker.Record("b", "B", "openai", "no-such-model", 5, 6, 10));
  // Agent b must add nothing here, or the exact total checked after the loop would be off.
  EXPECT_EQ(tracker.TotalUSD(), 0);
  int reported = 0;
  for (int i = 0; i < 6; ++i) {
    // All six turns pass the same cap of 10. Record returns a value only on the turn that crosses
    // it, so later turns above the cap stay silent.
    std::optional<BudgetCapCrossing> c = tracker.Record("a", "A", "openai", "deepseek-chat", 1'000'000, 20'000'000, 10);
    if (c) {
      ++reported;
      EXPECT_GE(c->total_usd, 10);
      EXPECT_EQ(c->cap_usd, 10);
    }
  }
  EXPECT_EQ(reported, 1);
  EXPECT_DOUBLE_EQ(tracker.TotalUSD(), 6 * per_turn);
  std::vector<BudgetEntry> rows = tracker.Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are matched by agent id, so the test does not depend on the order of the snapshot.
  for (const BudgetEntry& r : rows) {
    if (r.agent_id == "b") {
      EXPECT_EQ(r.total_tokens, 11);
      EXPECT_EQ(r.turns, 1);
      // The unpriced row has no cost key at all, rather than a cost of zero.
      EXPECT_EQ(
          BudgetEntryJson(r),
          R"({"agent_id":"b","agent_name":"B","provider":"openai","input_tokens":5,"output_tokens":6,"total_tokens":11,"turns":1})");
    } else {
      EXPECT_EQ(r.turns, 6);
      // Each turn adds 1,000,000 input and 20,000,000 output tokens, so six turns make
      // 126,000,000.
      EXPECT_EQ(r.total_tokens, 6 * 21'000'000);
    }
  }
}

// Whitespace runs, including the no-break and ideographic spaces, collapse to one space and the
// ends are trimmed. The limit counts characters and the dots come on top of it: "abcdefg" with
// limit 6 gives nine characters, while text of exactly the limit stays whole.
TEST(PostTurnText, TruncateForBrainTimeline) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      {PostTurnRepeat("가", 300), 260, PostTurnRepeat("가", 260) + "..."},
      {PostTurnRepeat("가", 260), 260, PostTurnRepeat("가", 260)},
      {"a\u00a0\u3000b", 5, "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateForBrainTimeline(c.in, c.limit), c.want) << c.in.substr(0, 20);
}

// Merging must be repeatable: adding a fact or tag that is already there leaves the page as it
// was.
TEST(PostTurnText, MergeBrainBodyAndTags) {
  struct BodyCase {
    const char* existing;
    const char* addition;
    const char* want;
  } bodies[] = {
      {" old ", "  ", "old"},
      {"", " new ", "new"},
      {"The Deploy runs Friday.", "deploy RUNS friday", "The Deploy runs Friday."},
      {"old", "new", "old\n\nnew"},
  };
  for (const BodyCase& c : bodies) EXPECT_EQ(MergeBrainBody(c.existing, c.addition), c.want) << c.addition;

  // Tags are trimmed, lowercased and deduplicated in order of first appearance, and blank ones are
  // dropped.
  EXPECT_EQ(MergeBrainTags({"Ops", " release "}, {"ops", "RELEASE", "", "  ", "Auto"}),
            (std::vector<std::string>{"ops", "release", "auto"}));
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("t" + std::to_string(i));
  std::vector<std::string> capped = MergeBrainTags(many, {"late"});
  // Of t0 to t19 plus "late", the last survivor is t11, so the cap is 12 and the earliest tags
  // win.
  ASSERT_EQ(capped.size(), kMaxBrainTags);
  EXPECT_EQ(capped.back(), "t11");
}

// Round trip from the event payload to the two JSON columns derived from it, then the payload of a
// failed turn and one that is not an object.
TEST(PostTurnPayload, ReadsWhatTheSupervisorWrites) {
  runtime::TurnSummary s = PostTurnSummary("done", {"read_file", "bash"}, 12, 34);
  base::Result<TurnCompleted> t = ParseTurnCompletedPayload(PostTurnCompletedPayload("agent-1", "hi", s));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->tenant_id, "agent-1");
  EXPECT_EQ(t->input, "hi");
  EXPECT_EQ(t->stop_reason, "end_turn");
  ASSERT_TRUE(t->summary);
  EXPECT_EQ(t->summary->usage.output_tokens, 34);
  ASSERT_EQ(t->summary->tool_calls.size(), 2u);
  // The tool input is stored as a JSON string, not a nested object, hence the escaped quotes.
  EXPECT_EQ(EncodeTurnToolCalls(t->summary->tool_calls),
            R"([{"name":"read_file","input":"{\"path\":\"a\"}","output":"","is_error":false},)"
            R"({"name":"bash","input":"{\"path\":\"a\"}","output":"","is_error":false}])");
  // The breakdown is joined with the usage counts: 12 and 34 come from the summary's usage,
  // provider and history_tokens from its context breakdown.
  EXPECT_EQ(EncodeTurnContextBreakdown(*t),
            R"({"provider":"stub","history_tokens":7,"provider_input_tokens":12,"provider_output_tokens":34})");

  // A failed turn carries an error and no summary. It still parses, so callers must check summary
  // before using it, and its breakdown encodes as an empty object.
  base::Result<TurnCompleted> failed = ParseTurnCompletedPayload(R"({"tenant_id":"a","error":"boom","iterations":0})");
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->summary);
  EXPECT_EQ(EncodeTurnContextBreakdown(*failed), "{}");
  EXPECT_FALSE(ParseTurnCompletedPayload("[1]").ok());
}

// A private database with the turn, lesson, brain-page and event-log stores.
class PostTurnStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(base::Context::Background(), store::MigratedTestDatabaseURL());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    db_ = std::move(*opened);
    turns_ = std::make_unique<store::TurnStore>(*db_);
    lessons_ = std::make_unique<store::LessonStore>(*db_);
    pages_ = std::make_unique<store::BrainPageStore>(*db_);
  }
  void TearDown() override {
    // googletest runs TearDown even when the assertion in SetUp failed, and db_ is still null
    // then.
    if (db_) (void)db_->Close();
  }
  base::Context ctx_ = base::Context::Background();
  // Declared before the stores built on it: members are destroyed in reverse order, so the stores
  // go first.
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<store::TurnStore> turns_;
  std::unique_ptr<store::LessonStore> lessons_;
  std::unique_ptr<store::BrainPageStore> pages_;
};

// A turn earns a line when it used a tool or when input, line break and reply reach 600
// characters. The cases share one page and run in order, so each builds on the lines before it.
TEST_F(PostTurnStoreTest, WorkLogLinesOnlyForTurnsWorthRemembering) {
  struct Case {
    const char* name;
    std::string input;
    std::string reply;
    std::vector<std::string> tools;
    bool line;
    std::string tail;  // how the line ends
  } cases[] = {
      // With the line break between them, input and reply make 599 characters.
      {"599 characters, no tools", PostTurnRepeat("x", 300), PostTurnRepeat("y", 298), {}, false, ""},
      {"one tool call", "short", "ok", {"read_file"}, true, R"(output="ok" tools=read_file)"},
      {"600 characters", PostTurnRepeat("x", 300), PostTurnRepeat("y", 299), {}, true, "...\""},
      {"repeats kept", "go", "ok", {"bash", "", "bash"}, true, " tools=bash,bash"},
  };
  // The slug is built from the agent id, so renaming an agent keeps its log on the same page.
  const std::string slug = "agent-work-log-" + store::SlugifyBrainTitle("agent-7");
  // Lines expected on the page so far; it grows only for cases that should add one.
  size_t lines = 0;
  for (const Case& c : cases) {
    TurnCompleted turn;
    turn.tenant_id = "agent-7";
    turn.input = c.input;
    turn.summary = PostTurnSummary(c.reply, c.tools);
    ASSERT_FALSE(AppendBrainWorkLog(ctx_, pages_.get(), "/ws", "agent-7", "  ", turn)) << c.name;
    base::Result<store::BrainPage> page = pages_->Get(ctx_, "/ws", slug);
    if (c.line) ++lines;
    // A turn not worth a line must not create an empty page either. Only the first case gets here,
    // so it has to stay first.
    if (lines == 0) {
      EXPECT_FALSE(page.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(page.ok()) << c.name;
    std::vector<std::string> got;
    std::string timeline = page->timeline;
    // Splits the timeline at line breaks and skips empty pieces. At the end nl is the size, so
    // start becomes size + 1 and the loop stops.
    for (size_t start = 0; start <= timeline.size();) {
      size_t nl = timeline.find('\n', start);
      if (nl == std::string::npos) nl = timeline.size();
      if (nl > start) got.push_back(timeline.substr(start, nl - start));
      start = nl + 1;
    }
    // Comparing the full count catches a case that overwrote earlier lines as well as one that
    // added none.
    ASSERT_EQ(got.size(), lines) << c.name << "\n" << timeline;
    if (c.line) {
      EXPECT_EQ(got.back().rfind("- ", 0), 0u) << got.back();
      EXPECT_NE(got.back().find(": input=\""), std::string::npos) << got.back();
      EXPECT_EQ(got.back().substr(got.back().size() - c.tail.size()), c.tail) << c.name;
    }
    // The agent name passed in was only spaces, so the title falls back to the id.
    EXPECT_EQ(page->title, "Agent work log: agent-7");
    EXPECT_EQ(page->type, "agent");
    EXPECT_EQ(page->owner_agent_id, "agent-7");
    EXPECT_EQ(page->source, "turn.completed");
    EXPECT_EQ(page->tags, (std::vector<std::string>{"agent", "work-log"}));
  }
}

// Turns of one agent stored at once race to create its work-log page; every
// line lands.
TEST_F(PostTurnStoreTest, WorkLogConcurrencyFirstLinesOfOneAgentAllLand) {
  // All writers use the same agent and therefore the same slug, and the page does not exist yet,
  // so the create path itself is contested.
  constexpr int kWriters = 6;
  TurnCompleted turn;
  turn.tenant_id = "agent-race";
  turn.input = "go";
  turn.summary = PostTurnSummary("ok", {"bash"});
  std::vector<base::Error> errors(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value and each thread writes only its own slot of errors, which is why no
    // lock is needed; the slots are read after the joins.
    writers.emplace_back(
        [&, i] { errors[i] = AppendBrainWorkLog(ctx_, pages_.get(), "/ws", "agent-race", "R", turn); });
  }
  for (std::thread& t : writers) t.join();
  for (const base::Error& err : errors) EXPECT_FALSE(err) << err.Message();
  std::string timeline =
      pages_->Get(ctx_, "/ws", "agent-work-log-" + store::SlugifyBrainTitle("agent-race")).value().timeline;
  // Lines are separated by breaks with none at the end, so six lines hold five breaks. A lost
  // update would leave fewer.
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), '\n') + 1, kWriters) << timeline;
}

// Candidates of one title from turns handled at once: none fails for the
// page another one created first, and each adds its timeline line.
TEST_F(PostTurnStoreTest, CandidateConcurrencyOneSlugFromManyTurns) {
  constexpr int kWriters = 6;
  std::vector<base::Error> errors(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // The bodies differ, "fact 0" to "fact 5", so no candidate is a mere repeat of another,
      // while the shared title gives them all the slug same-title.
      memory::BrainCandidate c{.type = "decision",
                               .title = "Same Title",
                               .tags = {},
                               .body = "fact " + std::to_string(i),
                               .evidence = "",
                               .confidence = 0.5};
      errors[i] = MergeBrainCandidate(ctx_, pages_.get(), "/ws", "agent-1", c);
    });
  }
  for (std::thread& t : writers) t.join();
  for (const base::Error& err : errors) EXPECT_FALSE(err) << err.Message();
  std::string timeline = pages_->Get(ctx_, "/ws", "same-title").value().timeline;
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), '\n') + 1, kWriters) << timeline;
}

// The same extractor is asked twice: its first answer creates the page, its second, with the title
// in another case, must find that page by slug and merge into it.
TEST_F(PostTurnStoreTest, CandidatesCreateThenMergeIntoTheirPage) {
  std::vector<memory::BrainCandidate> first = {
      {.type = "",
       .title = " Release Train ",
       .tags = {"Ops"},
       .body = "Deploys run Friday.",
       .evidence = "",
       .confidence = 0.5},
      {.type = "agent", .title = "   ", .tags = {}, .body = "no title", .evidence = "", .confidence = 1},
  };
  std::vector<memory::BrainCandidate> second = {
      {.type = "agent",
       .title = "release train",
       .tags = {" OPS ", "Release"},
       .body = "Freeze on Thursday.",
       .evidence = "said in standup",
       .confidence = 0.9},
  };
  int calls = 0;
  BrainCandidateExtractor extract =
      [&](const base::Context&, std::string_view, std::string_view,
          const runtime::TurnSummary*) -> base::Result<std::vector<memory::BrainCandidate>> {
    // The counter picks the answer: the first call returns the creating batch, later calls the
    // merging one.
    return ++calls == 1 ? first : second;
  };
  runtime::TurnSummary s = PostTurnSummary("ok");
  ASSERT_FALSE(PromoteBrainCandidates(ctx_, pages_.get(), extract, "/ws", "agent-1", "Dev", "in", &s));
  ASSERT_FALSE(PromoteBrainCandidates(ctx_, pages_.get(), extract, "/ws", "agent-1", "Dev", "in", &s));
  base::Result<store::BrainPage> page = pages_->Get(ctx_, "/ws", "release-train");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // An empty type became "project" on creation, and the second candidate's "agent" does not change
  // it. The title likewise keeps its first spelling.
  EXPECT_EQ(page->type, "project");
  EXPECT_EQ(page->title, "Release Train");
  EXPECT_EQ(page->body, "Deploys run Friday.\n\nFreeze on Thursday.");
  // "auto" is added by the promotion itself. It stands before "release" because it was already on
  // the page when the second candidate arrived.
  EXPECT_EQ(page->tags, (std::vector<std::string>{"ops", "auto", "release"}));
  EXPECT_DOUBLE_EQ(page->confidence, 0.9);
  EXPECT_EQ(page->source, "brain.extractor");
  EXPECT_EQ(page->owner_agent_id, "agent-1");  // the page had none
  // With no evidence the timeline quotes the body; the second candidate has evidence, so that is
  // quoted instead.
  EXPECT_NE(page->timeline.find(": Deploys run Friday."), std::string::npos) << page->timeline;
  EXPECT_NE(page->timeline.find(": said in standup"), std::string::npos) << page->timeline;

  // An extractor failure must come back to the caller with its message unchanged.
  BrainCandidateExtractor failing =
      [](const base::Context&, std::string_view, std::string_view,
         const runtime::TurnSummary*) -> base::Result<std::vector<memory::BrainCandidate>> {
    return base::Error::New("brain extractor: chat: down");
  };
  base::Error err = PromoteBrainCandidates(ctx_, pages_.get(), failing, "/ws", "agent-1", "Dev", "in", &s);
  EXPECT_EQ(err.Message(), "brain extractor: chat: down");
}

// The log is read across tenants: e0 and e2 belong to t1, e1 to t2, and the plain context used for
// hydration names neither.
TEST_F(PostTurnStoreTest, HydrationPushesTheNewestLoggedEventsOldestFirst) {
  store::EventLog log(*db_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        log.Append(store::WithTenantID(ctx_, i == 1 ? "t2" : "t1"), "a", "e" + std::to_string(i), R"({"n":1})").ok());
  }
  ActivityRing ring;
  ASSERT_FALSE(HydrateActivity(ctx_, &log, &ring, nullptr));
  std::vector<ActivityEvent> got = ring.Snapshot();
  // All three events fit in the ring, so the snapshot starts at the oldest, e0.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.front().type, "e0");
  EXPECT_EQ(got.back().type, "e2");
  EXPECT_EQ(got[1].tenant_id, "t2");
  EXPECT_EQ(got.front().id.size(), 26u);  // the log's own id
  EXPECT_EQ(got.front().payload, R"({"n":1})");
}

// The loop on a real bus: entries numbered per run, turns stored, the cap
// announced once, the analyser run at the 5th and 10th stored turn.
TEST_F(PostTurnStoreTest, LoopConcurrencyStoresBudgetsAndAnalysesTurns) {
  testsupport::TempDir tmp;
  auto agents_store = agents::NewStore(tmp.Join("agents")).value();
  agents::Agent dev = PostTurnAgent(*agents_store, "Dev", "developer", "deepseek-chat");
  ServerDeps deps;
  deps.settings_path = tmp.Join("home/.velmar/settings.json");
  settings::Settings s = settings::DefaultSettings();
  s.monthly_cap_usd = 10;
  s.auto_self_improvement = true;
  // The cap and the self-improvement switch reach the loop through this saved file; nothing in the
  // options below repeats them.
  ASSERT_FALSE(settings::Save(deps.settings_path, s));
  deps.default_tid = "default";
  deps.activity = std::make_shared<ActivityRing>();
  deps.budget = std::make_shared<BudgetTracker>();
  deps.brain_store = std::make_unique<store::BrainPageStore>(*db_);
  auto bus = std::make_shared<events::EventBus>();
  std::FILE* err_out = std::tmpfile();
  ASSERT_NE(err_out, nullptr);

  std::mutex mu;
  // Stored-turn counts as seen by the analyser at the moment it runs. Guarded by mu, since the
  // callback does not run on the test's thread.
  std::vector<int64_t> analysed_at;
  // No task runner is set here, unlike in the next test, so turns are finished one after another
  // and the sentinel can stand for all before it.
  PostTurnOptions o;
  o.deps.emplace(TurnServicesOf(deps));
  o.agent_store = agents_store.get();
  o.cfg.workspace = "/ws";
  o.cfg.provider_name = "openai";
  o.cfg.stderr = err_out;
  o.bus = bus;
  o.turns = turns_.get();
  o.lessons = lessons_.get();
  o.analyze = [&](const base::Context& c, const std::string& ws, const std::string& agent) -> base::Error {
    std::lock_guard<std::mutex> l(mu);
    // A failed count is recorded as -1, so it shows up in the comparison instead of being lost.
    analysed_at.push_back(turns_->CountByAgent(c, ws, agent).value_or(-1));
    return {};
  };
  // Both subscriptions are made before the first publish, so neither can miss an event; this one
  // receives only the budget announcement.
  std::shared_ptr<events::Subscription> budget_events =
      bus->Subscribe(64, [](const events::Event& e) { return e.type == "budget.exceeded"; });
  std::shared_ptr<events::Subscription> sub = bus->Subscribe(kPostTurnSubscriberBuffer);
  std::thread loop([&] { RunPostTurnLoop(base::Context::Background(), *sub, o); });

  // Eleven turns go one past the second analysis, showing that it runs on every fifth turn and not
  // on each one from the fifth.
  constexpr int kTurns = 11;
  for (int i = 0; i < kTurns; ++i) {
    // 20 M output tokens of deepseek-chat cost more than 5 USD: the second turn crosses 10.
    bus->Publish(
        events::NewEvent(dev.id, dev.id, "turn.completed",
                         events::Payload(PostTurnCompletedPayload(dev.id, "task " + std::to_string(i),
                                                                  PostTurnSummary("done", {"bash"}, 0, 20'000'000)))));
  }
  bus->Publish(events::NewEvent("", "", "sentinel", events::Payload()));
  // Events are handled in order: once the sentinel is in the feed, every
  // turn before it is done (the loop's own budget event comes after it).
  auto sentinel_seen = [&] {
    for (const ActivityEvent& e : deps.activity->Snapshot()) {
      if (e.type == "sentinel") return true;
    }
    return false;
  };
  testsupport::WaitUntil(sentinel_seen, 20s, "the sentinel in the feed");
  ASSERT_TRUE(sentinel_seen());
  (void)bus->Close();
  // The loop's context is never cancelled, so closing the bus is what lets it return. Everything
  // it wrote is read after this join.
  loop.join();

  std::vector<ActivityEvent> feed = deps.activity->Snapshot();
  // At least eleven turns and the sentinel. The loop's own budget event may also have reached the
  // feed, so the exact size is left open.
  ASSERT_GE(feed.size(), static_cast<size_t>(kTurns + 1));
  EXPECT_EQ(feed.front().id, "1");
  // The payload holds only the agent's id; the name was looked up in the agent store.
  EXPECT_EQ(feed.front().actor_name, "Dev");
  EXPECT_EQ(turns_->CountByAgent(ctx_, "/ws", dev.id).value_or(0), kTurns);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(analysed_at, (std::vector<int64_t>{5, 10}));
  }
  int exceeded = 0;
  // Events buffered before the close can still be taken, so the announcement is counted here. All
  // later turns are above the cap too, yet only one event may exist.
  while (auto e = budget_events->TryReceive()) {
    ++exceeded;
    base::Json p = base::ParseJson(e->payload.view()).value();
    EXPECT_EQ(p["cap_usd"], 10);
    EXPECT_GE(p["total_usd"].get<double>(), 10);
    EXPECT_EQ(e->actor_id, "system");
    EXPECT_EQ(e->tenant_id, "default");
  }
  EXPECT_EQ(exceeded, 1);
  std::vector<BudgetEntry> rows = deps.budget->Snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent_name, "Dev");
  EXPECT_EQ(rows[0].provider, "openai");
  EXPECT_EQ(rows[0].turns, kTurns);
  base::Result<store::BrainPage> log = pages_->Get(ctx_, "/ws", "agent-work-log-" + store::SlugifyBrainTitle(dev.id));
  ASSERT_TRUE(log.ok());
  // The page is found by the agent's id, but its title shows the agent's name.
  EXPECT_EQ(log->title, "Agent work log: Dev");
  std::fclose(err_out);
}

// In the daemon each turn is stored by a task of its own, so two turns of one
// agent may be written in either order: each is stored at its completion
// time, and the history lists them in the order they ended.
TEST_F(PostTurnStoreTest, LoopConcurrencyStoresEachTurnAtItsCompletionTime) {
  // No feed, budget or brain store is set, so the loop has to work with those services absent and
  // only store the turns.
  ServerDeps deps;
  auto bus = std::make_shared<events::EventBus>();
  std::FILE* err_out = std::tmpfile();
  ASSERT_NE(err_out, nullptr);
  base::CancellableContext run = base::WithCancel(base::Context::Background());
  // Handlers run as tasks on the run context and outlive the loop iteration that started them, so
  // they may finish in any order.
  BackgroundTasks tasks(run.ctx);
  PostTurnOptions o;
  o.deps.emplace(TurnServicesOf(deps));
  o.cfg.workspace = "/ws";
  o.cfg.stderr = err_out;
  o.bus = bus;
  o.turns = turns_.get();
  o.tasks = &tasks;
  std::shared_ptr<events::Subscription> sub = bus->Subscribe(kPostTurnSubscriberBuffer);
  std::thread loop([&] { RunPostTurnLoop(run.ctx, *sub, o); });

  constexpr int kTurns = 8;
  // A fixed base time with turns one nanosecond apart: any use of the storing time instead of the
  // event's own would show in created_at.
  constexpr int64_t kEnded = 1'700'000'000'000'000'000;
  for (int i = 0; i < kTurns; ++i) {
    events::Event e = events::NewEvent(
        "dev", "dev", "turn.completed",
        events::Payload(PostTurnCompletedPayload("dev", "task " + std::to_string(i), PostTurnSummary("done"))));
    // NewEvent has already set a time, so it is overwritten before publishing.
    e.at_unix_nanos = kEnded + i;
    bus->Publish(std::move(e));
  }
  // There is no sentinel here: with separate tasks, a later event in the feed would say nothing
  // about earlier turns. The stored count is polled instead, before the cancel below can cut work
  // short.
  testsupport::WaitUntil([&] { return turns_->CountByAgent(ctx_, "/ws", "dev").value_or(0) >= kTurns; }, 20s,
                         "every turn recorded");
  run.cancel();
  (void)bus->Close();
  loop.join();
  // Joined after the loop, which is the one that starts tasks, so no new task can appear while
  // these are waited for.
  tasks.Join();

  std::vector<store::Turn> listed = turns_->List(ctx_, {.workspace_id = "/ws", .agent_id = "dev"}).value();
  ASSERT_EQ(listed.size(), static_cast<size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) {
    // With eight turns, i = 0 reads listed[7], the oldest, which must be "task 0".
    const store::Turn& t = listed[kTurns - 1 - i];  // newest first
    EXPECT_EQ(t.input, "task " + std::to_string(i));
    EXPECT_EQ(t.created_at, kEnded + i);
  }
  std::fclose(err_out);
}

}  // namespace
}  // namespace velmar::server::turns
