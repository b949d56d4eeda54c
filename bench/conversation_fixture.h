// The conversation the turn-cost benchmarks grow: each earlier turn a
// request, one read_file call with a 1-2 KB result and a short reply, in
// Korean and English as users write them.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "runtime/conversation.h"

namespace velmar::bench {

using velmar::runtime::ContentBlock;
using velmar::runtime::Message;

inline const char* const kOutputLines[] = {
    "internal/store/turn_store.go:118: 결과 값이 올바르지 않습니다 (expected 3, got 4)\n",
    "    at velmar.runtime.Engine.RunTurn (engine.cpp:212) — 다음 단계를 확인하세요\n",
    "{\"path\": \"web/src/app.tsx\", \"status\": \"modified\", \"lines\": 42}\n",
    "PASS TestCompaction (0.01s) 테스트가 모두 통과했습니다\n",
    "drwxr-xr-x  5 user staff  160 Jan  3 10:12 docs\n",
};

inline std::string ToolOutput(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> size(1024, 2048);
  std::uniform_int_distribution<size_t> pick(0, std::size(kOutputLines) - 1);
  size_t want = size(rng);
  std::string out;
  while (out.size() < want) out += kOutputLines[pick(rng)];
  return out;
}

inline std::string UserLine(size_t i) {
  return "cmd/velmar/main.go의 설정 로딩을 확인해 주세요. Please check the flags, request " + std::to_string(i);
}

// One earlier turn as the engine stores it.
inline void AppendTurn(std::vector<Message>& out, size_t i, std::mt19937& rng) {
  std::string id = "toolu_" + std::to_string(i);
  out.push_back(Message::UserText(UserLine(i)));
  Message call;
  call.role = "assistant";
  call.content.push_back(ContentBlock::TextBlock("파일을 읽어 보겠습니다. Reading the file next."));
  call.content.push_back(ContentBlock::ToolUse(id, "read_file", "{\"path\":\"cmd/velmar/main.go\"}"));
  out.push_back(std::move(call));
  Message result;
  result.role = "user";
  result.content.push_back(ContentBlock::ToolResult(id, ToolOutput(rng), false));
  out.push_back(std::move(result));
  Message reply;
  reply.role = "assistant";
  reply.content.push_back(ContentBlock::TextBlock("확인했습니다. The flags are read before the settings file."));
  out.push_back(std::move(reply));
}

}  // namespace velmar::bench
