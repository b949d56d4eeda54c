#include "cli/terminal_loop.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmar::cli {
namespace {

std::string Render(const runtime::TurnSummary* summary) {
  std::FILE* f = std::tmpfile();
  renderSummary(f, summary);
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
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
  for (const Case& c : cases) EXPECT_EQ(isSlashCommand(c.line), c.command) << c.line;

  SlashCommand s = splitSlashCommand("/remember \t  keep  this \t");
  EXPECT_EQ(s.word, "/remember");
  EXPECT_EQ(s.rest, "keep  this");
  s = splitSlashCommand("/memory");
  EXPECT_EQ(s.word, "/memory");
  EXPECT_EQ(s.rest, "");
}

TEST(SingleLine, JoinsLinesAndCutsOnACharacterBoundary) {
  EXPECT_EQ(singleLine("  a\nb\n\n ", 100), "a ⏎ b");
  EXPECT_EQ(singleLine("abcdef", 6), "abcdef");
  EXPECT_EQ(singleLine("abcdefg", 6), "abcdef …");
  // "가" is three bytes: a cut at 4 bytes keeps one character, not one and a third.
  EXPECT_EQ(singleLine("가나다", 4), "가 …");
  EXPECT_EQ(singleLine("가나다", 6), "가나 …");

  // A tool output of 1000 characters on several lines.
  std::string output;
  for (int i = 0; i < 10; ++i) output += std::string(99, 'x') + "\n";
  std::string line = singleLine(output, 400);
  EXPECT_EQ(line.size(), 400u + std::string(" …").size());
  EXPECT_EQ(line.substr(0, 99 + 5), std::string(99, 'x') + " ⏎ ");
  EXPECT_EQ(line.substr(line.size() - 4), " …");
}

TEST(RenderSummary, ExactLines) {
  EXPECT_EQ(Render(nullptr), "");

  runtime::TurnSummary s;
  runtime::Message first;
  first.Role = "assistant";
  first.Content = {runtime::ContentBlock::TextBlock("  Let me look.\n"), runtime::ContentBlock::TextBlock(" \n "),
                   runtime::ContentBlock::ToolUse("t1", "bash", R"({"command":"ls\npwd"})")};
  runtime::Message second;
  second.Role = "assistant";
  second.Content = {runtime::ContentBlock::TextBlock("끝났어요.")};
  s.AssistantMessages = {first, second};
  s.ToolCalls = {{"bash", "{}", "a\nb\n", false}, {"read_file", "{}", "no such file", true}};
  s.StopReason = "end_turn";
  s.Iterations = 2;
  const std::string body =
      "velmar >   Let me look.\n\n"
      "  [tool] bash {\"command\":\"ls\\npwd\"}\n"
      "velmar > 끝났어요.\n"
      "  [result] a ⏎ b\n"
      "  [error] no such file\n";
  EXPECT_EQ(Render(&s), body);

  s.StopReason = "max_iterations";
  s.Usage = {120, 34};
  EXPECT_EQ(Render(&s), body + "  (stop: max_iterations, iters: 2, in: 120 tok, out: 34 tok)\n");
}

TEST(IsTerminal, PipesAndFilesAreNot) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* r = fdopen(fds[0], "r");
  EXPECT_FALSE(isTerminal(r));
  std::fclose(r);
  close(fds[1]);
  std::FILE* f = std::tmpfile();
  EXPECT_FALSE(isTerminal(f));
  std::fclose(f);
  EXPECT_FALSE(isTerminal(nullptr));
}

}  // namespace
}  // namespace velmar::cli
