// What the turn engine costs per turn on top of the model, as a terminal run
// grows: a session of 100, 1,000 and 5,000 earlier turns (each a request, one
// read_file call with a 1-2 KB result and a short reply), then turns of the
// same shape through the egress guard to a model that answers at once; with
// a report callback (as audited agents run: the report's request hash is a
// SHA-256 over the whole request) and without (the terminal). The session
// lives on tmpfs so a sync costs little. The reference is one memcpy of the bytes of the
// turn's last request (its JSON form), measured in the same run: the ratio
// should stay flat whatever the length of the history, since compaction
// keeps the request itself bounded.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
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

std::map<int64_t, size_t>& RequestBytes() {
  static std::map<int64_t, size_t> bytes;
  return bytes;
}

void BM_TurnOverhead(benchmark::State& state) {
  const auto turns = static_cast<size_t>(state.range(0));
  const std::string dir = BenchFolder();
  auto session = velmar::runtime::NewSession(dir);
  if (!session.ok()) {
    state.SkipWithError("no session");
    return;
  }
  std::mt19937 rng(11);
  std::vector<Message> history;
  history.reserve(turns * 4);
  for (size_t i = 0; i < turns; ++i) AppendTurn(history, i, rng);
  if ((*session)->AppendTurn(history)) {
    state.SkipWithError("cannot write the session");
    return;
  }
  history.clear();

  auto model = std::make_shared<InstantModel>();
  auto tool = std::make_shared<ReadFile>();
  tool->output_ = ToolOutput(rng);
  velmar::egressguard::EgressMeta meta;
  meta.source = "native-chat";
  size_t reports = 0;
  if (state.range(1) != 0) meta.report = [&reports](const velmar::egressguard::EgressReport&) { ++reports; };
  auto guarded = velmar::egressguard::GuardProvider(model, velmar::egressguard::Guard::New(), meta);
  velmar::runtime::EngineOptions options;
  options.model = "bench-model";
  options.system_prompt = "You are a careful coding assistant working in a Go and TypeScript repository.";
  auto rt = velmar::runtime::New(guarded, {tool}, *session, options);

  const velmar::base::Context ctx;
  size_t i = turns;
  // The first turn reads the session; what is measured is every turn after.
  if (!rt->RunTurn(ctx, UserLine(i++)).ok()) {
    state.SkipWithError("first turn failed");
    return;
  }
  for (auto _ : state) {
    auto r = rt->RunTurn(ctx, UserLine(i++));
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  model->capture_ = true;
  (void)rt->RunTurn(ctx, UserLine(i++));
  RequestBytes()[state.range(0)] = model->last_request_bytes_;
  state.counters["request_KB"] = static_cast<double>(model->last_request_bytes_) / 1024.0;
  state.counters["history_msgs"] = static_cast<double>((*session)->Messages().size());
  (void)(*session)->Close();
  std::filesystem::remove_all(dir);
}
// A fixed number of turns: each adds four messages, so the history stays
// close to its starting length.
BENCHMARK(BM_TurnOverhead)
    ->ArgsProduct({{100, 1000, 5000}, {1, 0}})
    ->ArgNames({"turns", "reported"})
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

void BM_MemcpyRequest(benchmark::State& state) {
  size_t bytes = RequestBytes()[state.range(0)];
  if (bytes == 0) {
    state.SkipWithError("run BM_TurnOverhead first");
    return;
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

VELMAR_BENCH_MAIN({{"BM_TurnOverhead/turns:100/reported:1/iterations:40", "BM_MemcpyRequest/100"},
                   {"BM_TurnOverhead/turns:1000/reported:1/iterations:40", "BM_MemcpyRequest/1000"},
                   {"BM_TurnOverhead/turns:5000/reported:1/iterations:40", "BM_MemcpyRequest/5000"},
                   {"BM_TurnOverhead/turns:100/reported:0/iterations:40", "BM_MemcpyRequest/100"},
                   {"BM_TurnOverhead/turns:1000/reported:0/iterations:40", "BM_MemcpyRequest/1000"},
                   {"BM_TurnOverhead/turns:5000/reported:0/iterations:40", "BM_MemcpyRequest/5000"}})
