// The egress guard's cost per model call as a conversation grows: a history
// of 100, 1,000 and 5,000 earlier turns (each a request, one read_file call
// with a 1-2 KB result and a short reply), sent again with one new message at
// its end, as every call of a turn does. The guarded provider keeps what it
// found in earlier calls, so its work should follow what is new, not the
// history. Measured three ways: no report callback, a callback that keeps
// only what there is to audit (the daemon's audit log), and a callback that
// takes every report (each with the request hash, a SHA-256 over every text).
// The reference, in the same run, is a copy of the request (what any call
// costs to hand on): the ratio should stay flat as the history grows; the
// last lines put the 5,000-turn call next to the 100-turn one directly.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "egressguard/egress_guard.h"
#include "ratio_main.h"

namespace {

using velmar::base::Result;
using velmar::runtime::ChatRequest;
using velmar::runtime::ChatResponse;
using velmar::runtime::ContentBlock;
using velmar::runtime::Message;

const char* const kOutputLines[] = {
    "internal/store/turn_store.go:118: 결과 값이 올바르지 않습니다 (expected 3, got 4)\n",
    "    at velmar.runtime.Engine.RunTurn (engine.cpp:212) — 다음 단계를 확인하세요\n",
    "{\"path\": \"web/src/app.tsx\", \"status\": \"modified\", \"lines\": 42}\n",
    "PASS TestCompaction (0.01s) 테스트가 모두 통과했습니다\n",
    "drwxr-xr-x  5 user staff  160 Jan  3 10:12 docs\n",
};

std::string ToolOutput(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> size(1024, 2048);
  std::uniform_int_distribution<size_t> pick(0, std::size(kOutputLines) - 1);
  size_t want = size(rng);
  std::string out;
  while (out.size() < want) out += kOutputLines[pick(rng)];
  return out;
}

std::string UserLine(size_t i) {
  return "cmd/velmar/main.go의 설정 로딩을 확인해 주세요. Please check the flags, request " + std::to_string(i);
}

ChatRequest Conversation(size_t turns) {
  std::mt19937 rng(11);
  ChatRequest req;
  req.model = "bench-model";
  req.max_tokens = 4096;
  req.system = "You are a careful coding assistant working in a Go and TypeScript repository.";
  req.tools.push_back({"read_file", "Reads a file of the workspace.",
                       R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"});
  req.messages.reserve(turns * 4 + 1);
  for (size_t i = 0; i < turns; ++i) {
    std::string id = "toolu_" + std::to_string(i);
    req.messages.push_back(Message::UserText(UserLine(i)));
    Message call;
    call.role = "assistant";
    call.content.push_back(ContentBlock::TextBlock("파일을 읽어 보겠습니다. Reading the file next."));
    call.content.push_back(ContentBlock::ToolUse(id, "read_file", "{\"path\":\"cmd/velmar/main.go\"}"));
    req.messages.push_back(std::move(call));
    Message result;
    result.role = "user";
    result.content.push_back(ContentBlock::ToolResult(id, ToolOutput(rng), false));
    req.messages.push_back(std::move(result));
    Message reply;
    reply.role = "assistant";
    reply.content.push_back(ContentBlock::TextBlock("확인했습니다. The flags are read before the settings file."));
    req.messages.push_back(std::move(reply));
  }
  return req;
}

// Answers at once and keeps nothing.
class NullModel : public velmar::runtime::Provider {
 public:
  Result<ChatResponse> Chat(const velmar::base::Context&, const ChatRequest& req) override {
    benchmark::DoNotOptimize(req.messages.size());
    return ChatResponse{};
  }
  std::string Name() const override { return "null"; }
};

enum Reports : int64_t { kNone = 0, kAuditedOnly = 1, kEvery = 2 };

void BM_GuardedChat(benchmark::State& state) {
  const auto turns = static_cast<size_t>(state.range(0));
  ChatRequest req = Conversation(turns);
  velmar::egressguard::EgressMeta meta;
  meta.source = "native-chat";
  size_t reports = 0;
  if (state.range(1) != kNone) meta.report = [&reports](const velmar::egressguard::EgressReport&) { ++reports; };
  meta.report_audited_only = state.range(1) == kAuditedOnly;
  auto guarded = velmar::egressguard::GuardProvider(std::make_shared<NullModel>(), velmar::egressguard::Guard::New(),
                                                    meta);
  const velmar::base::Context ctx;
  size_t i = turns;
  (void)guarded->Chat(ctx, req);  // the history's first check; what is measured is every call after
  for (auto _ : state) {
    req.messages.push_back(Message::UserText(UserLine(i++)));
    auto r = guarded->Chat(ctx, req);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    req.messages.pop_back();
  }
  state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_GuardedChat)
    ->ArgsProduct({{100, 1000, 5000}, {kNone, kAuditedOnly, kEvery}})
    ->ArgNames({"turns", "reports"})
    ->Unit(benchmark::kMicrosecond);

// The reference: the same request, with its new message, copied once.
void BM_CopyRequest(benchmark::State& state) {
  const auto turns = static_cast<size_t>(state.range(0));
  ChatRequest req = Conversation(turns);
  size_t i = turns;
  for (auto _ : state) {
    req.messages.push_back(Message::UserText(UserLine(i++)));
    ChatRequest copy = req;
    benchmark::DoNotOptimize(copy.messages.size());
    req.messages.pop_back();
  }
}
BENCHMARK(BM_CopyRequest)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_GuardedChat/turns:100/reports:0", "BM_CopyRequest/100"},
                   {"BM_GuardedChat/turns:1000/reports:0", "BM_CopyRequest/1000"},
                   {"BM_GuardedChat/turns:5000/reports:0", "BM_CopyRequest/5000"},
                   {"BM_GuardedChat/turns:100/reports:1", "BM_CopyRequest/100"},
                   {"BM_GuardedChat/turns:1000/reports:1", "BM_CopyRequest/1000"},
                   {"BM_GuardedChat/turns:5000/reports:1", "BM_CopyRequest/5000"},
                   {"BM_GuardedChat/turns:100/reports:2", "BM_CopyRequest/100"},
                   {"BM_GuardedChat/turns:1000/reports:2", "BM_CopyRequest/1000"},
                   {"BM_GuardedChat/turns:5000/reports:2", "BM_CopyRequest/5000"},
                   {"BM_GuardedChat/turns:5000/reports:0", "BM_GuardedChat/turns:100/reports:0"},
                   {"BM_GuardedChat/turns:5000/reports:1", "BM_GuardedChat/turns:100/reports:1"},
                   {"BM_GuardedChat/turns:5000/reports:2", "BM_GuardedChat/turns:100/reports:2"}})
