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
#include "conversation_fixture.h"
#include "ratio_main.h"

namespace {

using velmar::base::Result;
using velmar::runtime::ChatRequest;
using velmar::runtime::ChatResponse;
using velmar::runtime::ContentBlock;
using velmar::runtime::Message;
using velmar::bench::AppendTurn;
using velmar::bench::UserLine;

ChatRequest Conversation(size_t turns) {
  std::mt19937 rng(11);
  ChatRequest req;
  req.model = "bench-model";
  req.max_tokens = 4096;
  req.system = "You are a careful coding assistant working in a Go and TypeScript repository.";
  req.tools.push_back({"read_file", "Reads a file of the workspace.",
                       R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"});
  req.messages.reserve(turns * 4 + 1);
  std::vector<Message> history;
  for (size_t i = 0; i < turns; ++i) AppendTurn(history, i, rng);
  for (Message& m : history) req.messages.push_back(std::move(m));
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
