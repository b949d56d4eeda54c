/*
 * Checks how a long history is shortened: when that happens, where the cut falls, and what text
 * replaces the messages before it. Compact picks the cut, summarizes what lies before it, and puts
 * the result in a system message at index 0, with the kept messages after it. When a history
 * already starts with such a message, its summary is merged with the new one, so repeated runs
 * feed each result into the next. The cut follows different rules with and without a bound on the
 * kept tail, and each has its own table. The golden strings pin the produced text byte for byte.
 */
#include "runtime/compaction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>
#include "runtime/json_forms.h"

namespace velmar::runtime {
namespace {

Message CompactText(const std::string& role, const std::string& text) {
  Message m;
  m.role = role;
  m.content.push_back(ContentBlock::TextBlock(text));
  // A fixed nonzero time tells kept messages, which carry it through, from the message Compact
  // makes, whose time is 0.
  m.created_at = 1700000000000;
  return m;
}

Message ToolCall(const std::string& id) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock::ToolUse(id, "read_file", "{}"));
  return m;
}

Message ToolResult(const std::string& id) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock::ToolResult(id, "ok", false));
  return m;
}

// A text whose estimate is exactly `tokens` ((bytes / 4) + 1).
Message Sized(int64_t tokens) { return CompactText("user", std::string(static_cast<size_t>((tokens - 1) * 4), 'x')); }

std::string FirstText(const CompactionResult& r) { return r.messages.at(0).content.at(0).text; }

// The conversation every golden below starts from.
std::vector<Message> Conversation() {
  // The call and its result share the id tu1. The three newlines in the result give two blank
  // lines, which the summary keeps and the continuation text reduces to one, so the goldens show
  // the difference.
  Message call;
  call.role = "assistant";
  call.content.push_back(ContentBlock::TextBlock("I'll look at it."));
  call.content.push_back(ContentBlock::ToolUse("tu1", "read_file", "{\"path\": \"internal/auth/login.go\"}"));
  Message result;
  result.role = "user";
  result.content.push_back(ContentBlock::ToolResult("tu1", "package auth\n\n\nfunc Login() {}", false));
  return {
      CompactText("user", "Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie."),
      call,
      result,
      CompactText("assistant", "다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신"),
      CompactText("user", "좋아요, 진행하도록 하세요."),
      CompactText("assistant", "Done."),
  };
}

// Keeps the last two messages and sets the token threshold to 1, so for these texts only the
// message count decides whether anything is compacted.
constexpr CompactionConfig kTight{2, 1};

TEST(CompactionTest, EstimatesCountBytes) {
  Message m;
  m.content.push_back(ContentBlock::TextBlock(""));                         // 1
  m.content.push_back(ContentBlock::ToolUse("id", "abc", "{\"a\":1}"));     // (3 + 7) / 4 + 1 = 3
  m.content.push_back(ContentBlock::ToolResult("tu", "123456", false));     // 8 / 4 + 1 = 3
  m.content.push_back(ContentBlock{"image", "ignored text of another type"});  // 0
  // A tool call counts its name and input but not its own id; a result counts the id it answers
  // and its content. 1 + 3 + 3 + 0 = 7.
  EXPECT_EQ(EstimateMessageTokens(m), 7);
  EXPECT_EQ(EstimateMessageTokens(Message{}), 0);
  std::string korean;
  for (int i = 0; i < 1334; ++i) korean += "가";
  // 1334 characters of 3 bytes are 4002 bytes: 4002 / 4 + 1 = 1001. Counting characters would give
  // 334.
  EXPECT_EQ(EstimateMessageTokens(CompactText("user", korean)), 1001);
  EXPECT_EQ(EstimateSessionTokens({m, CompactText("user", korean)}), 1008);
}

TEST(CompactionTest, TriggerBoundaries) {
  struct Case {
    std::vector<int64_t> sizes;
    CompactionConfig config;
    bool want;
  };
  // Without a tail bound both conditions must hold: more messages than preserve_recent, and an
  // estimate that reaches the threshold. Reaching it is enough (10000 of 10000), but exactly
  // preserve_recent messages are not, however large they are. Settings below zero fall back to the
  // defaults 4 and 10000, so two messages stay as they are.
  std::vector<Case> cases = {
      {{2000, 2000, 2000, 2000, 2000}, {}, true},    // 10000 with the defaults 4 / 10000
      {{2000, 2000, 2000, 2000, 1999}, {}, false},   // 9999
      {{50000, 50000, 50000, 50000}, {}, false},     // four never compact
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {8, 9}, true},   // hand-off preset shape
      {{1, 1, 1, 1, 1, 1, 1, 1}, {8, 1}, false},
      {{5, 5}, {-3, -1}, false},                      // defaults substituted
  };
  for (const auto& c : cases) {
    std::vector<Message> messages;
    for (int64_t s : c.sizes) messages.push_back(Sized(s));
    EXPECT_EQ(ShouldCompact(messages, c.config), c.want) << c.sizes.size() << " " << c.config.preserve_recent;
  }
  EXPECT_EQ(DefaultHandoffCompactionConfig().preserve_recent, 8);
  EXPECT_EQ(DefaultHandoffCompactionConfig().max_estimated_tokens, 12000);

  std::vector<Message> five;
  for (int i = 0; i < 5; ++i) five.push_back(Sized(2000));
  auto r = Compact(five, {});
  EXPECT_EQ(r.removed_count, 1);
  ASSERT_EQ(r.messages.size(), 5u);
  EXPECT_EQ(r.messages[0].role, "system");
  EXPECT_EQ(r.messages[0].created_at, 0);
}

TEST(CompactionTest, EmptyAndSmallHistoriesComeBackUnchanged) {
  auto empty = Compact({}, {});
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.summary, "");
  EXPECT_EQ(empty.removed_count, 0);
  auto small = Compact(Conversation(), {});
  EXPECT_EQ(small.messages.size(), 6u);
  EXPECT_EQ(small.summary, "");
}

TEST(CompactionTest, ToolPairCut) {
  // Raw cut at index 4 (a tool result); index 3 asks for it, so it stays too,
  // and so does the user message that opened that exchange.
  std::vector<Message> pair = {CompactText("user", "a"),  CompactText("assistant", "b"), CompactText("user", "go on"),
                               ToolCall("t1"),     ToolResult("t1"),       CompactText("assistant", "c")};
  auto r = Compact(pair, {2, 1});
  // 6 - 2 = 4 is the result, 3 its call, 2 the request: messages 0 and 1 go, and four stay behind
  // the continuation message.
  EXPECT_EQ(r.removed_count, 2);
  ASSERT_EQ(r.messages.size(), 5u);
  EXPECT_EQ(r.messages[1].content[0].text, "go on");
  EXPECT_EQ(r.messages[2].content[0].type, "tool_use");
  // The helper does only the pair step, 4 to 3; the move on to the request at 2 is a separate step
  // of Compact. A cut on plain text, index 5, stays.
  EXPECT_EQ(detail::AdjustKeepFromForToolPairs(pair, 4, 0), 3u);
  EXPECT_EQ(detail::AdjustKeepFromForToolPairs(pair, 5, 0), 5u);

  // Only tool results after the first message and no tool use before the
  // raw cut: the cut walks back to the start and nothing is removed.
  std::vector<Message> orphans = {CompactText("user", "a"), ToolResult("x"), ToolResult("y"), ToolResult("z")};
  auto o = Compact(orphans, {1, 1});
  // A count of 0 does not mean an untouched history here: the continuation message is still put in
  // front, with a summary of no messages, so four messages become five.
  EXPECT_EQ(o.removed_count, 0);
  ASSERT_EQ(o.messages.size(), 5u);
  EXPECT_NE(o.summary.find("- Scope: 0 earlier messages compacted (user=0, assistant=0, tool=0)."), std::string::npos);
  EXPECT_EQ(o.messages[1].content[0].text, "a");
}

// Without a bound on the kept tail (the terminal's /compact, the coding-CLI
// hand-off: tails resumed as conversations) the kept tail opens with a user
// message that is not a tool result, and keeps every tool result with its call.
TEST(CompactionTest, UnboundedKeptTailOpensWithAUserMessage) {
  const Message cont = CompactText("system", std::string(kContinuationPreamble) + "Summary:\nold");
  // One exchange is four messages: request at 0, call at 1, result at 2, reply at 3. Two joined
  // turns put the second request at index 4, where the first three cases end up from raw cuts 6, 5
  // and 7.
  auto turn = [](const std::string& id, const std::string& ask) {
    return std::vector<Message>{CompactText("user", ask), ToolCall(id), ToolResult(id), CompactText("assistant", "done " + id)};
  };
  auto join = [](std::vector<std::vector<Message>> parts) {
    std::vector<Message> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<Message> long_turn = {CompactText("user", "first")};
  for (std::string id : {"a", "b", "c", "d"}) {
    long_turn.push_back(ToolCall(id));
    long_turn.push_back(ToolResult(id));
  }
  long_turn.push_back(CompactText("assistant", "all read"));

  struct Case {
    const char* name;
    std::vector<Message> history;
    int64_t preserve;
    int64_t removed;  // the cut minus the prefix
  } cases[] = {
      // Raw cut on a tool result: the pair is kept and the cut goes on back to the turn's request.
      {"tool result", join({turn("t1", "one"), turn("t2", "two")}), 2, 4},
      // Raw cut on a tool call (before: kept tail opened with it).
      {"tool call", join({turn("t1", "one"), turn("t2", "two")}), 3, 4},
      // Raw cut on a reply.
      {"reply", join({turn("t1", "one"), turn("t2", "two")}), 1, 4},
      // One long turn: back to its request, which is the first message: nothing removed.
      {"long turn", long_turn, 3, 0},
      // A long turn after an earlier one: the earlier turn goes.
      {"long turn after another", join({turn("t0", "zero"), long_turn}), 3, 4},
      // After a continuation whose kept tail opened with an assistant message
      // (written before this rule): no user message before the raw cut, so the
      // cut moves forward to the next request.
      {"forward", join({{cont, ToolCall("x"), ToolResult("x"), CompactText("assistant", "ok")}, turn("t3", "three")}), 5, 3},
  };
  // The forward case has 8 messages: 8 - 5 = 3 is a reply with no request between the continuation
  // message and it, so the cut goes on to 4, and 4 - 1 = 3 are removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Compact(c.history, {c.preserve, 1});
    EXPECT_EQ(r.removed_count, c.removed);
    ASSERT_GE(r.messages.size(), 2u);
    EXPECT_TRUE(IsContinuationMessage(r.messages[0]));
    const Message& first = r.messages[1];
    EXPECT_EQ(first.role, "user");
    EXPECT_EQ(first.content.at(0).type, "text");
    std::set<std::string> calls;
    for (size_t i = 1; i < r.messages.size(); ++i) {
      for (const auto& b : r.messages[i].content) {
        if (b.type == "tool_use") calls.insert(b.id);
        if (b.type == "tool_result") {
          EXPECT_TRUE(calls.contains(b.tool_use_id)) << b.tool_use_id;
        }
      }
    }
  }
}

// A tool result of about `tokens` estimated tokens.
Message BigToolResult(const std::string& id, int64_t tokens) {
  Message m;
  m.role = "user";
  // The id is taken off because it counts too: id and content together are tokens * 4 bytes, which
  // gives tokens + 1. The product must not be smaller than the id, or the unsigned length wraps.
  m.content.push_back(ContentBlock::ToolResult(id, std::string(static_cast<size_t>(tokens * 4) - id.size(), 'r'), false));
  return m;
}

// With a bound on the kept tail (the turn engine), the cut is PreserveRecent
// messages from the end, moved back only as far as a kept tool result needs
// its call: inside one long turn it falls between the turn's own rounds. A
// tail of huge tool results is cut further, still between rounds. Every
// tool result kept keeps its call.
TEST(CompactionTest, BoundedCutKeepsToolPairsAndTheBoundOfTheTail) {
  // Having a bound switches Compact to the other cut rule; one too large to move the cut shows
  // that rule by itself.
  constexpr int64_t kRoomy = int64_t{1} << 40;  // a bound no tail here reaches
  const Message cont = CompactText("system", std::string(kContinuationPreamble) + "Summary:\nold");
  auto turn = [](const std::string& id, const std::string& ask) {
    return std::vector<Message>{CompactText("user", ask), ToolCall(id), ToolResult(id), CompactText("assistant", "done " + id)};
  };
  auto join = [](std::vector<std::vector<Message>> parts) {
    std::vector<Message> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<Message> long_turn = {CompactText("user", "first")};
  std::vector<Message> huge_turn = {CompactText("user", "first")};
  for (std::string id : {"a", "b", "c", "d"}) {
    long_turn.push_back(ToolCall(id));
    long_turn.push_back(ToolResult(id));
    huge_turn.push_back(ToolCall(id));
    huge_turn.push_back(BigToolResult(id, 1000));
  }
  long_turn.push_back(CompactText("assistant", "all read"));
  huge_turn.push_back(CompactText("assistant", "all read"));

  // Preserving 2 of 8 gives raw cut 6, a result, and the cut stops at its call, 5, not at the
  // request, 4. For huge_turn, preserving 64 gives raw cut 0. Results count 1001 tokens, calls 3
  // and the reply 3, so the tail from the call at 5 holds 2002 + 6 + 3 = 2011, below 2500, while
  // the one from 3 holds 3015. Under a bound of 500 even the last round, 1007 with the reply, is
  // too big, so only the reply at 9 stays.
  struct Case {
    const char* name;
    std::vector<Message> history;
    CompactionConfig config;
    int64_t removed;  // the cut minus the prefix; -1: not compacted
  } cases[] = {
      // Raw cut on a tool result: its call is kept with it.
      {"tool result", join({turn("t1", "one"), turn("t2", "two")}), {2, 1, kRoomy}, 5},
      {"tool call", join({turn("t1", "one"), turn("t2", "two")}), {3, 1, kRoomy}, 5},
      {"reply", join({turn("t1", "one"), turn("t2", "two")}), {1, 1, kRoomy}, 7},
      // One long turn: its first rounds go, not back to its request.
      {"long turn, cut on a call", long_turn, {3, 1, kRoomy}, 7},
      {"long turn, cut on a result", long_turn, {4, 1, kRoomy}, 5},
      {"after a continuation", join({{cont, ToolCall("x"), ToolResult("x"), CompactText("assistant", "ok")}, turn("t3", "three")}),
       {5, 1, kRoomy}, 2},
      // The bound: the tail from the raw cut would hold four results of
      // 1000 tokens; the cut moves on to the first call whose tail fits.
      {"bound moves the cut", huge_turn, {64, 1, 2500}, 5},
      {"bound already kept", huge_turn, {3, 1, 100000}, 7},
      // No round fits: the last message that is not a tool result is kept.
      {"bound fits no round", huge_turn, {64, 1, 500}, 9},
      // Without a bound, no more than PreserveRecent messages never compact.
      {"no bound, few messages", huge_turn, {64, 1}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Compact(c.history, c.config);
    // -1 stands for a history that comes back as it was. A removed count of 0 would not say so,
    // since it can also come from a compaction that ran, as in the unbounded long turn case.
    if (c.removed < 0) {
      EXPECT_FALSE(ShouldCompact(c.history, c.config));
      EXPECT_EQ(r.messages.size(), c.history.size());
      EXPECT_EQ(r.removed_count, 0);
      continue;
    }
    EXPECT_TRUE(ShouldCompact(c.history, c.config));
    EXPECT_EQ(r.removed_count, c.removed);
    ASSERT_GE(r.messages.size(), 2u);
    EXPECT_TRUE(IsContinuationMessage(r.messages[0]));
    // Weaker than the unbounded rule: the tail may open with a call or a reply, but not with a
    // result, whose call would then be in the summarized part.
    EXPECT_NE(r.messages[1].content.at(0).type, "tool_result");
    // A tail of one message is exempt, since something is kept even when no round fits. The
    // estimate leaves out the continuation message and must stay strictly below the bound.
    if (r.messages.size() > 2) {
      std::vector<Message> tail(r.messages.begin() + 1, r.messages.end());
      EXPECT_LT(EstimateSessionTokens(tail), c.config.max_kept_tokens);
    }
    std::set<std::string> calls;
    for (size_t i = 1; i < r.messages.size(); ++i) {
      for (const auto& b : r.messages[i].content) {
        if (b.type == "tool_use") calls.insert(b.id);
        if (b.type == "tool_result") {
          EXPECT_TRUE(calls.contains(b.tool_use_id)) << b.tool_use_id;
        }
      }
    }
  }
}

TEST(CompactionTest, SystemPromptInHistoryIsSummarizedNotKept) {
  // Has the role of a continuation message and even its opening words, but not at the start of the
  // text, so it counts as an ordinary message: 4 - 1 = 3 removed, the prompt among them.
  std::vector<Message> messages = {CompactText("system", "You are terse. This session is being continued"),
                                   CompactText("user", "hi"), CompactText("assistant", "hello"), CompactText("user", "bye")};
  auto r = Compact(messages, {1, 1});
  EXPECT_EQ(r.removed_count, 3);
  EXPECT_NE(r.summary.find("  - system: You are terse."), std::string::npos);
}

TEST(CompactionTest, GoldenContinuationMessage) {
  const std::vector<Message> input = Conversation();
  const std::vector<Message> before = input;
  auto r = Compact(input, kTight);
  EXPECT_EQ(r.removed_count, 4);
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[1].content[0].text, "좋아요, 진행하도록 하세요.");
  EXPECT_EQ(r.messages[1].created_at, 1700000000000);
  EXPECT_EQ(ToJson(input.back()), ToJson(before.back()));
  for (size_t i = 0; i < input.size(); ++i) EXPECT_EQ(ToJson(input[i]), ToJson(before[i]));

  // Only the first message is a user request: the result has the user role but counts as tool, 1 +
  // 2 + 1 = 4. The fourth message lands in five sections, from the preferences to the timeline,
  // because one collector does not take a text away from another. It is the latest text before the
  // cut, so it and not "Done." is the current work.
  EXPECT_EQ(r.summary,
            "<summary>\n"
            "Conversation summary:\n"
            "- Scope: 4 earlier messages compacted (user=1, assistant=2, tool=1).\n"
            "- Tools mentioned: read_file.\n"
            "- Recent user requests:\n"
            "  - Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie.\n"
            "- Decisions and agreements:\n"
            "  - user: Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie.\n"
            "- User preferences and operating rules:\n"
            "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Open questions and follow-ups:\n"
            "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Pending work:\n"
            "  - 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Key files referenced: docs/README.md, internal/auth/login.go.\n"
            "- Current work: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Key timeline:\n"
            "  - user: Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie.\n"
            "  - assistant: I'll look at it. | tool_use read_file({\"path\": \"internal/auth/login.go\"})\n"
            "  - user: tool_result: package auth\n"
            "\n"
            "\n"
            "func Login() {}\n"
            "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "</summary>");

  EXPECT_EQ(r.messages[0].role, "system");
  ASSERT_EQ(r.messages[0].content.size(), 1u);
  // The same summary as it stands in the message: the tags give way to a Summary: heading, and the
  // two blank lines in the tool result shrink to one. The sentence on recent messages is what
  // BuildContinuation leaves out when its flag is false.
  EXPECT_EQ(FirstText(r),
            "This session is being continued from a previous conversation that ran out of context. The summary "
            "below covers the earlier portion of the conversation.\n"
            "\n"
            "Summary:\n"
            "Conversation summary:\n"
            "- Scope: 4 earlier messages compacted (user=1, assistant=2, tool=1).\n"
            "- Tools mentioned: read_file.\n"
            "- Recent user requests:\n"
            "  - Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie.\n"
            "- Decisions and agreements:\n"
            "  - user: Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie.\n"
            "- User preferences and operating rules:\n"
            "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Open questions and follow-ups:\n"
            "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Pending work:\n"
            "  - 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Key files referenced: docs/README.md, internal/auth/login.go.\n"
            "- Current work: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "- Key timeline:\n"
            "  - user: Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie.\n"
            "  - assistant: I'll look at it. | tool_use read_file({\"path\": \"internal/auth/login.go\"})\n"
            "  - user: tool_result: package auth\n"
            "\n"
            "func Login() {}\n"
            "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
            "\n"
            "Recent messages are preserved verbatim.\n"
            "Continue the conversation from where it left off without asking the user any further questions. "
            "Resume directly — do not acknowledge the summary, do not recap what was happening, and do not "
            "preface with continuation text.");
  EXPECT_TRUE(IsContinuationMessage(r.messages[0]));
}

TEST(CompactionTest, GoldenMergeKeepsTwoGenerationsOfTimeline) {
  auto first = Compact(Conversation(), kTight);
  std::vector<Message> history = first.messages;
  history.push_back(CompactText("user", "Now add a test for logout."));
  history.push_back(CompactText("assistant", "Added internal/auth/logout_test.go."));

  auto second = Compact(history, kTight);
  // The history is 5 long with the continuation message at 0, so the cut at 5 - 2 = 3 takes
  // indexes 1 and 2.
  EXPECT_EQ(second.removed_count, 2);  // the earlier continuation message is replaced, not counted
  ASSERT_EQ(second.messages.size(), 3u);
  // Merging carries over only the timeline lines of both summaries; scope, tools, requests and key
  // files are gone. Lines are trimmed, blank ones dropped, and each gets two spaces, so func
  // Login() {} now stands as a line of its own, level with the bullets.
  const std::string merged =
      "<summary>\n"
      "Conversation summary:\n"
      "- Previously compacted context:\n"
      "  - user: Please fix the login bug in internal/auth/login.go. We decided to keep the session cookie.\n"
      "  - assistant: I'll look at it. | tool_use read_file({\"path\": \"internal/auth/login.go\"})\n"
      "  - user: tool_result: package auth\n"
      "  func Login() {}\n"
      "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
      "- Newly compacted context:\n"
      "  - user: 좋아요, 진행하도록 하세요.\n"
      "  - assistant: Done.\n"
      "</summary>";
  EXPECT_EQ(second.summary, merged);
  EXPECT_EQ(FirstText(second), std::string(kContinuationPreamble) +
                                   "Summary:\n"
                                   "Conversation summary:\n"
                                   "- Previously compacted context:\n"
                                   "  - user: Please fix the login bug in internal/auth/login.go. We decided to "
                                   "keep the session cookie.\n"
                                   "  - assistant: I'll look at it. | tool_use read_file({\"path\": "
                                   "\"internal/auth/login.go\"})\n"
                                   "  - user: tool_result: package auth\n"
                                   "  func Login() {}\n"
                                   "  - assistant: 다음 단계: 테스트를 추가해야 합니다. TODO: docs/README.md 갱신\n"
                                   "- Newly compacted context:\n"
                                   "  - user: 좋아요, 진행하도록 하세요.\n"
                                   "  - assistant: Done.\n"
                                   "\n"
                                   "Recent messages are preserved verbatim.\n" +
                                   std::string(kContinuationInstruction));

  // A third generation moves the newer lines up and drops the oldest.
  history = second.messages;
  // These two are what the third run keeps, so they are not in its summary; the newly compacted
  // lines are the two messages added before the second run.
  history.push_back(CompactText("user", "Ship it."));
  history.push_back(CompactText("assistant", "Shipped."));
  auto third = Compact(history, kTight);
  EXPECT_EQ(third.summary,
            "<summary>\n"
            "Conversation summary:\n"
            "- Previously compacted context:\n"
            "  - user: 좋아요, 진행하도록 하세요.\n"
            "  - assistant: Done.\n"
            "- Newly compacted context:\n"
            "  - user: Now add a test for logout.\n"
            "  - assistant: Added internal/auth/logout_test.go.\n"
            "</summary>");
}

TEST(CompactionTest, MergeOfLiteralTaggedSummaries) {
  std::string earlier =
      "<summary>\nConversation summary:\n- Scope: 1 earlier messages compacted (user=1, assistant=0, tool=0).\n"
      "- Recent user requests:\n  - old\n- Key timeline:\n  - user: old\n</summary>";
  std::string current = "<summary>\nConversation summary:\n- Key timeline:\n  - assistant: new  \n</summary>";
  // The request section of the earlier summary also says old, but only its Key timeline line
  // survives, so old appears once.
  EXPECT_EQ(detail::MergeSummaries(earlier, current),
            "<summary>\nConversation summary:\n- Previously compacted context:\n  - user: old\n"
            "- Newly compacted context:\n  - assistant: new\n</summary>");
  // Without timeline lines on either side both context headings are left out, and merging still
  // gives a complete tagged block.
  EXPECT_EQ(detail::MergeSummaries("no timeline", "<summary>\n</summary>"),
            "<summary>\nConversation summary:\n</summary>");

  // A continuation message that carries the raw tagged block is read too.
  Message m = CompactText("system", std::string(kContinuationPreamble) + "prefix " + earlier + " trailing");
  EXPECT_EQ(detail::ExtractExistingSummary(m).value_or("none"), earlier);
  EXPECT_FALSE(detail::ExtractExistingSummary(CompactText("system", "</summary> then <summary>")).has_value());
  EXPECT_FALSE(detail::ExtractExistingSummary(CompactText("user", earlier)).has_value());

  std::vector<Message> history = {m, CompactText("user", "q"), CompactText("assistant", "a"), CompactText("user", "q2")};
  auto r = Compact(history, {1, 1});
  EXPECT_NE(r.summary.find("- Previously compacted context:\n  - user: old\n- Newly compacted context:\n"
                           "  - user: q\n  - assistant: a\n</summary>"),
            std::string::npos)
      << r.summary;
}

TEST(CompactionTest, CacheGivesIdenticalResultsAsTheHistoryGrows) {
  auto json = [](const CompactionResult& r) {
    std::string out = r.summary + "|" + std::to_string(r.removed_count);
    for (const auto& m : r.messages) out += ToJson(m);
    return out;
  };
  std::vector<Message> history;
  CompactionCache cache;
  for (int i = 0; i < 30; ++i) {
    // The paths keep changing the eight smallest: pkg10/file.go sorts before pkg2/file.go, so a
    // later message can push out a path found earlier, and stale key files would show up as a
    // difference.
    Message m = CompactText(i % 2 ? "assistant" : "user", "step " + std::to_string(i) + " edits pkg" + std::to_string(i) +
                                                      "/file.go and z/late" + std::to_string(30 - i) + ".md");
    history.push_back(m);
    // One cache lives through all 30 lengths, while the other call starts from nothing each time.
    // The first two lengths come back uncompacted, so the cache also meets calls that have nothing
    // to summarize.
    EXPECT_EQ(json(Compact(history, kTight, &cache)), json(Compact(history, kTight))) << i;
  }
  // An edited message at a cached position is noticed and read again.
  history[3].content[0].text = "step 3 now names a/aaa.go instead" + std::string(20, ' ');
  EXPECT_EQ(json(Compact(history, kTight, &cache)), json(Compact(history, kTight)));
  // Equality alone would also hold if both calls overlooked the edit, so the new path is looked up
  // too. Index 3 lies well before the cut.
  EXPECT_NE(Compact(history, kTight, &cache).summary.find("a/aaa.go"), std::string::npos);
  // A replaced history after Reset.
  cache.Reset();
  auto fresh = Compact(history, kTight).messages;
  fresh.push_back(CompactText("user", "x/new.ts"));
  fresh.push_back(CompactText("assistant", "ok"));
  fresh.push_back(CompactText("user", "ok"));
  EXPECT_EQ(json(Compact(fresh, kTight, &cache)), json(Compact(fresh, kTight)));
  EXPECT_EQ(json(Compact(fresh, kTight, nullptr)), json(Compact(fresh, kTight)));
}

TEST(CompactionTest, SummaryLinesAndTextHelpers) {
  // A repeated heading resumes the collection, another heading stops it, and the closing tag ends
  // it, so d is not read. Lines come back trimmed but with their dash, and an indented line such
  // as more counts as a line of its own.
  EXPECT_EQ(detail::ExtractSummaryLines("- Key timeline:\n  - a\n    more\n\n- Other:\n  - b\n- Key timeline:\n  - c\n"
                                        "</summary>\n  - d",
                                        "Key timeline:"),
            (std::vector<std::string>{"- a", "more", "- c"}));
  EXPECT_EQ(detail::StripTagBlock("x</analysis>y<analysis>z", "analysis"), "x</analysis>y<analysis>z");
  EXPECT_EQ(detail::StripTagBlock("a<analysis>b</analysis>c", "analysis"), "ac");
  EXPECT_EQ(detail::FormatSummary("<analysis>drop</analysis>\n\n\n  keep  \n\n\nend\n"), "keep  \n\nend");
  EXPECT_EQ(detail::FormatSummary("before <summary>\n inner \n</summary> after"), "before Summary:\ninner after");
  // Of a run of blank lines the first stays as written, so the tab survives. A line of spaces
  // counts as blank, and the output ends in a newline even though the input does not.
  EXPECT_EQ(detail::CollapseBlankLines("\n \n\na\n\t\n\nb"), "\na\n\t\nb\n");
  EXPECT_EQ(detail::BuildContinuation("<summary>\nX\n</summary>", false),
            std::string(kContinuationPreamble) + "Summary:\nX\n" + std::string(kContinuationInstruction));
  EXPECT_EQ(kContinuationPreamble.size(), 153u);
  EXPECT_EQ(kContinuationInstruction.size(), 223u);
}

}  // namespace
}  // namespace velmar::runtime
