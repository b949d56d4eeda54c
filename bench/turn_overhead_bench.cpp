// What the turn engine costs per turn on top of the model, as a terminal run
// grows: a session of 100, 1,000 and 5,000 earlier turns (each a request, one
// read_file call with a 1-2 KB result and a short reply), then turns of the
// same shape through the egress guard to a model that answers at once; three
// ways of reporting: none (the terminal), a callback that takes only what
// there is to audit (the daemon's audit log), and a callback that takes every
// report (each with the request hash, a SHA-256 over the whole request). The
// session lives on tmpfs so a sync costs little. The reference is one memcpy
// of the bytes of the turn's last request (its JSON form), measured in the
// same run: the ratio should stay flat whatever the length of the history,
// since compaction keeps the request itself bounded. The last lines put the
// turn after 1,000 and 5,000 turns next to the turn after 100 directly. For
// rounds that alternate, each with its ratios:
//   turn_overhead_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "egressguard/egress_guard.h"
#include "conversation_fixture.h"
#include "ratio_main.h"
#include "runtime/engine.h"
#include "runtime/session.h"
#include "runtime/json_forms.h"

namespace {

using velmar::base::Result;
using velmar::runtime::ChatRequest;
using velmar::runtime::ChatResponse;
using velmar::runtime::ContentBlock;
using velmar::runtime::Message;
using velmar::bench::AppendTurn;
using velmar::bench::ToolOutput;
using velmar::bench::UserLine;

// Answers every odd call with one read_file call and every even one with a
// short text, at once.
class InstantModel : public velmar::runtime::Provider {
 public:
  Result<ChatResponse> Chat(const velmar::base::Context&, const ChatRequest& req) override {
    if (capture_) last_request_bytes_ = velmar::runtime::ToJson(req).size();
    ChatResponse r;
    r.usage = {100, 10};
    if (++calls_ % 2 == 1) {
      r.stop_reason = "tool_use";
      r.content.push_back(ContentBlock::TextBlock("파일을 읽어 보겠습니다."));
      r.content.push_back(
          ContentBlock::ToolUse("toolu_n" + std::to_string(calls_), "read_file", "{\"path\":\"cmd/velmar/main.go\"}"));
    } else {
      r.stop_reason = "end_turn";
      r.content.push_back(ContentBlock::TextBlock("확인했습니다. Nothing else changed."));
    }
    return r;
  }
  std::string Name() const override { return "instant"; }

  bool capture_ = false;
  size_t last_request_bytes_ = 0;

 private:
  uint64_t calls_ = 0;
};

class ReadFile : public velmar::runtime::Tool {
 public:
  Result<std::string> Execute(const velmar::base::Context&, const std::string&) override { return output_; }
  velmar::runtime::ToolSpec Spec() const override {
    return {"read_file", "Reads a file of the workspace.",
            R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"};
  }
  std::optional<velmar::runtime::Capability> Capability() const override { return velmar::runtime::CapRead; }
  std::string output_;
};

std::string BenchFolder() {
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/velmar-turn-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

enum Reports : int64_t { kNone = 0, kAuditedOnly = 1, kEvery = 2 };

// A runtime over a session of `turns` earlier turns, its first turn run (it
// reads the session): what a benchmark measures is every turn after.
class GrownRuntime {
 public:
  GrownRuntime(size_t turns, int64_t reports) : dir_(BenchFolder()), next_(turns) {
    auto session = velmar::runtime::NewSession(dir_);
    if (!session.ok()) {
      error_ = "no session";
      return;
    }
    session_ = *session;
    std::mt19937 rng(11);
    std::vector<Message> history;
    history.reserve(turns * 4);
    for (size_t i = 0; i < turns; ++i) AppendTurn(history, i, rng);
    if (session_->AppendTurn(history)) {
      error_ = "cannot write the session";
      return;
    }
    history.clear();
    auto tool = std::make_shared<ReadFile>();
    tool->output_ = ToolOutput(rng);
    velmar::egressguard::EgressMeta meta;
    meta.source = "native-chat";
    if (reports != kNone) meta.report = [this](const velmar::egressguard::EgressReport&) { ++reports_; };
    meta.report_audited_only = reports == kAuditedOnly;
    auto guarded = velmar::egressguard::GuardProvider(model_, velmar::egressguard::Guard::New(), meta);
    velmar::runtime::EngineOptions options;
    options.model = "bench-model";
    options.system_prompt = "You are a careful coding assistant working in a Go and TypeScript repository.";
    runtime_ = velmar::runtime::New(guarded, {tool}, session_, options);
    if (std::string err = Turn(); !err.empty()) error_ = "first turn failed: " + err;
  }
  GrownRuntime(const GrownRuntime&) = delete;
  GrownRuntime& operator=(const GrownRuntime&) = delete;
  ~GrownRuntime() {
    if (session_) (void)session_->Close();
    std::filesystem::remove_all(dir_);
  }

  const std::string& error() const { return error_; }
  // One more turn; its error's text, empty when it succeeded.
  std::string Turn() {
    auto r = runtime_->RunTurn(ctx_, UserLine(next_++));
    return r.ok() ? std::string() : r.error().Message();
  }
  // One more turn, and the bytes of the last request it sent (its JSON form).
  size_t RequestBytesOfATurn() {
    model_->capture_ = true;
    (void)Turn();
    model_->capture_ = false;
    return model_->last_request_bytes_;
  }
  size_t HistoryMessages() const { return session_->Messages().size(); }
  size_t reports() const { return reports_; }

 private:
  const std::string dir_;
  const velmar::base::Context ctx_;
  size_t next_;
  std::shared_ptr<velmar::runtime::Session> session_;
  std::shared_ptr<InstantModel> model_ = std::make_shared<InstantModel>();
  std::shared_ptr<velmar::runtime::Runtime> runtime_;
  size_t reports_ = 0;
  std::string error_;
};

void BM_TurnOverhead(benchmark::State& state) {
  GrownRuntime grown(static_cast<size_t>(state.range(0)), state.range(1));
  if (!grown.error().empty()) {
    state.SkipWithError(grown.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (std::string err = grown.Turn(); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.counters["request_KB"] = static_cast<double>(grown.RequestBytesOfATurn()) / 1024.0;
  state.counters["history_msgs"] = static_cast<double>(grown.HistoryMessages());
  state.counters["reports"] = static_cast<double>(grown.reports());
}
// A fixed number of turns: each adds four messages, so the history stays
// close to its starting length (and the one of 100 turns below the
// compaction threshold).
BENCHMARK(BM_TurnOverhead)
    ->ArgsProduct({{100, 1000, 5000}, {kNone, kAuditedOnly, kEvery}})
    ->ArgNames({"turns", "reports"})
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

// The reference: one copy of the bytes of the same conversation's request.
void BM_MemcpyRequest(benchmark::State& state) {
  size_t bytes = 0;
  {
    GrownRuntime grown(static_cast<size_t>(state.range(0)), kNone);
    if (!grown.error().empty()) {
      state.SkipWithError(grown.error().c_str());
      return;
    }
    bytes = grown.RequestBytesOfATurn();
  }
  std::string from(bytes, 'x');
  std::string to(bytes, '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["request_KB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_MemcpyRequest)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_TurnOverhead/turns:100/reports:0/iterations:40", "BM_MemcpyRequest/100"},
                   {"BM_TurnOverhead/turns:1000/reports:0/iterations:40", "BM_MemcpyRequest/1000"},
                   {"BM_TurnOverhead/turns:5000/reports:0/iterations:40", "BM_MemcpyRequest/5000"},
                   {"BM_TurnOverhead/turns:100/reports:1/iterations:40", "BM_MemcpyRequest/100"},
                   {"BM_TurnOverhead/turns:1000/reports:1/iterations:40", "BM_MemcpyRequest/1000"},
                   {"BM_TurnOverhead/turns:5000/reports:1/iterations:40", "BM_MemcpyRequest/5000"},
                   {"BM_TurnOverhead/turns:100/reports:2/iterations:40", "BM_MemcpyRequest/100"},
                   {"BM_TurnOverhead/turns:1000/reports:2/iterations:40", "BM_MemcpyRequest/1000"},
                   {"BM_TurnOverhead/turns:5000/reports:2/iterations:40", "BM_MemcpyRequest/5000"},
                   {"BM_TurnOverhead/turns:1000/reports:0/iterations:40", "BM_TurnOverhead/turns:100/reports:0/iterations:40"},
                   {"BM_TurnOverhead/turns:5000/reports:0/iterations:40", "BM_TurnOverhead/turns:100/reports:0/iterations:40"},
                   {"BM_TurnOverhead/turns:1000/reports:1/iterations:40", "BM_TurnOverhead/turns:100/reports:1/iterations:40"},
                   {"BM_TurnOverhead/turns:5000/reports:1/iterations:40", "BM_TurnOverhead/turns:100/reports:1/iterations:40"},
                   {"BM_TurnOverhead/turns:1000/reports:2/iterations:40", "BM_TurnOverhead/turns:100/reports:2/iterations:40"},
                   {"BM_TurnOverhead/turns:5000/reports:2/iterations:40", "BM_TurnOverhead/turns:100/reports:2/iterations:40"}})
