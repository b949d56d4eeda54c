// The request view the turn engine builds before every model call
// (compaction at 64 / 120000, block cap at 64000 characters, excerpts of
// earlier tool results at 8000) over long histories: 20% of the messages are
// tool results of 10-200 KB with mixed Korean and English. The reference is
// one memchr pass over the same bytes; the view must stay far below a model
// call (target: under 50 ms at 10,000 messages, built afresh).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ratio_main.h"
#include "runtime/compaction.h"
#include "runtime/request_shaping.h"
#include "runtime/request_view.h"

namespace {

using velmar::runtime::CompactionConfig;
using velmar::runtime::ContentBlock;
using velmar::runtime::Message;

const char* const kLines[] = {
    "internal/store/turn_store.go:118: 결과 값이 올바르지 않습니다 (expected 3, got 4)\n",
    "    at velmar.runtime.Engine.RunTurn (engine.cpp:212) — 다음 단계를 확인하세요\n",
    "{\"path\": \"web/src/app.tsx\", \"status\": \"modified\", \"lines\": 42}\n",
    "PASS TestCompaction (0.01s) 테스트가 모두 통과했습니다\n",
    "drwxr-xr-x  5 user staff  160 Jan  3 10:12 docs\n",
    "세션 파일을 다시 읽고 있습니다. 잠시만 기다려 주세요. Loading the session file again.\n",
};

std::string ToolOutput(std::mt19937& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  std::uniform_int_distribution<size_t> pick(0, std::size(kLines) - 1);
  while (out.size() < bytes) out += kLines[pick(rng)];
  return out;
}

std::vector<Message> History(size_t count) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> size(10 * 1024, 200 * 1024);
  std::vector<Message> history;
  history.reserve(count);
  for (size_t i = 0; history.size() < count; ++i) {
    std::string id = "toolu_" + std::to_string(i);
    history.push_back(Message::UserText("cmd/velmar/main.go의 설정 로딩을 고쳐 주세요. We should keep the flags, request " +
                                        std::to_string(i)));
    Message call;
    call.role = "assistant";
    call.content.push_back(ContentBlock::TextBlock("파일을 읽어 보겠습니다. Reading the file next."));
    call.content.push_back(ContentBlock::ToolUse(id, "read_file", "{\"path\": \"cmd/velmar/main.go\"}"));
    history.push_back(std::move(call));
    Message result;
    result.role = "user";
    result.content.push_back(ContentBlock::ToolResult(id, ToolOutput(rng, size(rng)), false));
    history.push_back(std::move(result));
    history.push_back(Message::UserText("좋아요, 이 방향으로 진행하도록 하세요. TODO: update docs/README.md"));
    Message reply;
    reply.role = "assistant";
    reply.content.push_back(ContentBlock::TextBlock("변경을 마쳤습니다. Decided to keep the old flag names."));
    history.push_back(std::move(reply));
  }
  history.resize(count);
  return history;
}

const std::vector<Message>& CachedHistory(size_t count) {
  static std::vector<Message> small = History(1000);
  static std::vector<Message> large = History(10000);
  return count == 1000 ? small : large;
}

void BM_RequestView(benchmark::State& state) {
  const auto& history = CachedHistory(static_cast<size_t>(state.range(0)));
  const CompactionConfig config{velmar::runtime::kTurnCompactionPreserveRecent,
                                velmar::runtime::kTurnCompactionMaxEstimatedTokens};
  for (auto _ : state) {
    auto compacted = velmar::runtime::Compact(history, config);
    auto capped =
        velmar::runtime::CapMessageBlockText(compacted.messages, velmar::runtime::DefaultRequestBlockCharLimit);
    auto view = velmar::runtime::SummarizeHistoricalToolResultsForRequest(
        capped, 3, velmar::runtime::DefaultToolResultSummaryCharThreshold);
    benchmark::DoNotOptimize(view.data());
  }
}
BENCHMARK(BM_RequestView)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same view rebuilt before the next model call of the same history with
// the turn's cache: removed tool results are not read again.
void BM_RequestViewCached(benchmark::State& state) {
  const auto& history = CachedHistory(static_cast<size_t>(state.range(0)));
  const CompactionConfig config{velmar::runtime::kTurnCompactionPreserveRecent,
                                velmar::runtime::kTurnCompactionMaxEstimatedTokens};
  velmar::runtime::CompactionCache cache;
  velmar::runtime::Compact(history, config, &cache);  // the turn's first call
  for (auto _ : state) {
    auto compacted = velmar::runtime::Compact(history, config, &cache);
    auto capped =
        velmar::runtime::CapMessageBlockText(compacted.messages, velmar::runtime::DefaultRequestBlockCharLimit);
    auto view = velmar::runtime::SummarizeHistoricalToolResultsForRequest(
        capped, 3, velmar::runtime::DefaultToolResultSummaryCharThreshold);
    benchmark::DoNotOptimize(view.data());
  }
}
BENCHMARK(BM_RequestViewCached)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the turn engine does before each model call: the request view kept
// from the previous call (RequestView) over the same shared history, which
// reads nothing again and copies no message.
void BM_RequestViewKept(benchmark::State& state) {
  const velmar::runtime::MessageList history = CachedHistory(static_cast<size_t>(state.range(0)));
  velmar::runtime::RequestView view({{velmar::runtime::kTurnCompactionPreserveRecent,
                                      velmar::runtime::kTurnCompactionMaxEstimatedTokens},
                                     velmar::runtime::DefaultRequestBlockCharLimit,
                                     velmar::runtime::DefaultToolResultSummaryCharThreshold});
  (void)view.Build(history, 3);  // the first call of the conversation
  for (auto _ : state) {
    auto messages = view.Build(history, 3);
    benchmark::DoNotOptimize(messages.size());
  }
}
BENCHMARK(BM_RequestViewKept)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);  // the unit of the reference

void BM_MemchrReference(benchmark::State& state) {
  const auto& history = CachedHistory(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    size_t found = 0;
    bytes = 0;
    for (const auto& m : history) {
      for (const auto& b : m.content) {
        for (const std::string* s : {&b.text, &b.input, &b.content}) {
          found += std::memchr(s->data(), '\x01', s->size()) != nullptr;
          bytes += s->size();
        }
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_MemchrReference)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_RequestView/1000", "BM_MemchrReference/1000"},
                   {"BM_RequestView/10000", "BM_MemchrReference/10000"},
                   {"BM_RequestViewCached/1000", "BM_MemchrReference/1000"},
                   {"BM_RequestViewCached/10000", "BM_MemchrReference/10000"},
                   {"BM_RequestViewKept/1000", "BM_MemchrReference/1000"},
                   {"BM_RequestViewKept/10000", "BM_MemchrReference/10000"}})
