#include "cli/terminal_loop.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"

namespace velmar::cli {
namespace {

std::string ReadBack(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

std::string Render(const runtime::TurnSummary* summary) {
  std::FILE* f = std::tmpfile();
  RenderSummary(f, summary);
  std::string out = ReadBack(f);
  std::fclose(f);
  return out;
}

struct Transcript {
  base::Error err;
  std::string out;
  std::string errors;
};

// The whole terminal mode over the stub provider: input lines in, what the
// user would see out. extra sets more of the configuration.
Transcript RunTerminal(const testsupport::TempDir& dir, const std::string& script, const std::string& input,
                       const std::function<void(Config&)>& extra = {}) {
  EXPECT_FALSE(base::WriteFileAtomic(dir.Join("script.json"), script));
  EXPECT_FALSE(base::MkdirAll(dir.Join("home")));
  EXPECT_FALSE(base::MkdirAll(dir.Join("work")));
  std::FILE* in = std::tmpfile();
  std::fputs(input.c_str(), in);
  std::rewind(in);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Config c;
  c.provider_name = "stub";
  c.endpoint = dir.Join("script.json");
  c.workspace = dir.Join("work");
  c.home_dir = dir.Join("home");
  c.session_dir = dir.Join("sessions");
  c.skip_mcp_bootstrap = true;
  c.stdin = in;
  c.stdout = out;
  c.stderr = err;
  if (extra) extra(c);
  Transcript t;
  t.err = Run(base::Context(), c);
  t.out = ReadBack(out);
  t.errors = ReadBack(err);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return t;
}

std::string TextReplies(const std::vector<std::string>& texts) {
  base::Json responses = base::Json::array();
  for (const std::string& t : texts) responses.push_back({{"kind", "text"}, {"text", t}});
  return base::Dump(base::Json{{"responses", responses}});
}

TEST(SlashCommand, WhatCountsAsACommand) {
  struct Case {
    std::string line;
    bool command;
  };
  const std::vector<Case> cases = {
      {"/exit", true},       {"/exit now", true},    {"/Exit", true},      {"/remember-user x", true},
      {"/a_b\tc", true},     {"/", false},           {"/ exit", false},    {"/usr/bin/env", false},
      {"/usr/bin", false},   {"//x", false},         {"exit", false},      {"/한글", false},
      {"/x.y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSlashCommand(c.line), c.command) << c.line;

  SlashCommand s = SplitSlashCommand("/remember \t  keep  this \t");
  EXPECT_EQ(s.word, "/remember");
  EXPECT_EQ(s.rest, "keep  this");
  s = SplitSlashCommand("/memory");
  EXPECT_EQ(s.word, "/memory");
  EXPECT_EQ(s.rest, "");
}

TEST(SingleLine, JoinsLinesAndCutsOnACharacterBoundary) {
  EXPECT_EQ(SingleLine("  a\nb\n\n ", 100), "a ⏎ b");
  EXPECT_EQ(SingleLine("abcdef", 6), "abcdef");
  EXPECT_EQ(SingleLine("abcdefg", 6), "abcdef …");
  // "가" is three bytes: a cut at 4 bytes keeps one character, not one and a third.
  EXPECT_EQ(SingleLine("가나다", 4), "가 …");
  EXPECT_EQ(SingleLine("가나다", 6), "가나 …");

  // A tool output of 1000 characters on several lines.
  std::string output;
  for (int i = 0; i < 10; ++i) output += std::string(99, 'x') + "\n";
  std::string line = SingleLine(output, 400);
  EXPECT_EQ(line.size(), 400u + std::string(" …").size());
  EXPECT_EQ(line.substr(0, 99 + 5), std::string(99, 'x') + " ⏎ ");
  EXPECT_EQ(line.substr(line.size() - 4), " …");
}

TEST(RenderSummary, ExactLines) {
  EXPECT_EQ(Render(nullptr), "");

  runtime::TurnSummary s;
  runtime::Message first;
  first.role = "assistant";
  first.content = {runtime::ContentBlock::TextBlock("  Let me look.\n"), runtime::ContentBlock::TextBlock(" \n "),
                   runtime::ContentBlock::ToolUse("t1", "bash", R"({"command":"ls\npwd"})")};
  runtime::Message second;
  second.role = "assistant";
  second.content = {runtime::ContentBlock::TextBlock("끝났어요.")};
  s.assistant_messages = {first, second};
  s.tool_calls = {{"bash", "{}", "a\nb\n", false}, {"read_file", "{}", "no such file", true}};
  s.stop_reason = "end_turn";
  s.iterations = 2;
  const std::string body =
      "velmar >   Let me look.\n\n"
      "  [tool] bash {\"command\":\"ls\\npwd\"}\n"
      "velmar > 끝났어요.\n"
      "  [result] a ⏎ b\n"
      "  [error] no such file\n";
  EXPECT_EQ(Render(&s), body);

  s.stop_reason = "max_iterations";
  s.usage = {120, 34};
  EXPECT_EQ(Render(&s), body + "  (stop: max_iterations, iters: 2, in: 120 tok, out: 34 tok)\n");
}

TEST(EscapeControls, OnlyLineFeedAndTabPassRaw) {
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"plain text and Korean", "a 가\tb\nc", "a 가\tb\nc"},
      {"screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"clipboard write", "\x1b]52;c;cm0gLXJmIH4=\x1b\\", "\\x1b]52;c;cm0gLXJmIH4=\\x1b\\"},
      {"carriage return overwrite", "rm -rf ~\rls", "rm -rf ~\\rls"},
      {"NUL, backspace and DEL", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f"},
      {"C1 CSI", "x\xc2\x9b" "2J", "x\\u009b2J"},
      {"invalid bytes", "\xff\x9b" "2J", "\\xff\\x9b2J"},
      {"replacement character itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.want) << c.name;

  runtime::TurnSummary s;
  runtime::Message m;
  m.role = "assistant";
  m.content = {runtime::ContentBlock::TextBlock("hi\x1b[2J"), runtime::ContentBlock::ToolUse("t", "bash\r", "{}")};
  s.assistant_messages = {m};
  s.tool_calls = {{"bash", "{}", "out\x1b]0;t\x07", false}};
  s.stop_reason = "odd\x1b";
  EXPECT_EQ(Render(&s),
            "velmar > hi\\x1b[2J\n  [tool] bash\\r {}\n  [result] out\\x1b]0;t\\x07\n"
            "  (stop: odd\\x1b, iters: 0, in: 0 tok, out: 0 tok)\n");
}

TEST(TerminalLoop, AGuardRefusalNamesWhereAndCompactGetsOut) {
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (int i = 0; i < 20; ++i) key += std::string(64, static_cast<char>('A' + i)) + "\n";
  key += "-----END RSA PRIVATE KEY-----";
  testsupport::TempDir dir;
  Transcript t = RunTerminal(dir, TextReplies({"here it is:\n" + key, "back on track"}),
                             "show the key\nnext\n/compact\nnext\n/exit\n");
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.errors,
            "error: runtime: provider.Chat (iter 0): runtime: egress blocked: private_key in message 1 (assistant, "
            "text)\n" +
                std::string("hint: the conversation holds text the egress guard will not send. /compact folds the "
                            "whole conversation into a summary, which leaves that text behind; or start a new "
                            "session.\n"));
  EXPECT_NE(t.out.find("compact: 2 → 1 messages"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("the whole conversation)\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("velmar > back on track\n"), std::string::npos) << t.out;
}

TEST(TerminalLoop, AFailedPreHookIsShownAtTheHeadOfTheResult) {
  testsupport::TempDir dir;
  const std::string hooks = dir.Join("hooks.json");
  ASSERT_FALSE(base::WriteFileAtomic(hooks, R"({"preToolUse":[{"command":"false"}]})"));
  Transcript t = RunTerminal(
      dir,
      R"({"responses":[{"kind":"tool_use","id":"t1","name":"bash","input":{"command":"echo ran"}},)"
      R"({"kind":"text","text":"done"}]})",
      "go\n/exit\n", [&](Config& c) { c.hooks_path = hooks; });
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_NE(t.out.find("  [result] [hook warning] hooks: \"false\" exited: exit status 1 (stderr=\"\") ⏎ ran\n"),
            std::string::npos)
      << t.out;
}

TEST(IsTerminal, PipesAndFilesAreNot) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* r = fdopen(fds[0], "r");
  EXPECT_FALSE(IsTerminal(r));
  std::fclose(r);
  close(fds[1]);
  std::FILE* f = std::tmpfile();
  EXPECT_FALSE(IsTerminal(f));
  std::fclose(f);
  EXPECT_FALSE(IsTerminal(nullptr));
}

}  // namespace
}  // namespace velmar::cli
