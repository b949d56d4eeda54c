// The egress guard's cost on large requests next to one SHA-256 of the same
// bytes (which the request hash needs anyway): a 500 KB request without
// secrets should cost a few milliseconds, and 1 MB holding 10,000 e-mail
// addresses must stay linear.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto.h"
#include "egressguard/egress_guard.h"
#include "ratio_main.h"

namespace {

using velmar::egressguard::EgressMeta;
using velmar::egressguard::Guard;
using velmar::runtime::ChatRequest;
using velmar::runtime::ContentBlock;
using velmar::runtime::Message;

// Source-code-like text spread over many blocks, as a long turn looks.
ChatRequest CleanRequest(size_t bytes) {
  ChatRequest req;
  req.system = "You are a careful coding assistant.";
  const std::string line = "for (size_t i = 0; i < items.size(); ++i) total += items[i].weight * factor; // sum\n";
  size_t made = 0;
  // Chunks are whole lines, so the total overshoots a little: 98 lines of 84 bytes make 8,232, and
  // 512,000 bytes asked for become 63 messages with 518,616 bytes.
  while (made < bytes) {
    std::string chunk;
    while (chunk.size() < 8192) chunk += line;
    // The size has to be read before the next line moves the chunk away.
    made += chunk.size();
    Message m = Message::UserText(std::move(chunk));
    req.messages.push_back(std::move(m));
  }
  return req;
}

// Each address has its own number, so none repeats and the expected number of findings equals the
// argument. All rows go into one message, unlike the many blocks of CleanRequest.
ChatRequest EmailRequest(int addresses) {
  ChatRequest req;
  std::string text;
  for (int i = 0; i < addresses; ++i) {
    text += "contact user" + std::to_string(i) +
            "@example.com about the quarterly figures and the revised budget of the coming period, row " +
            std::to_string(i) + "\n";
  }
  req.messages.push_back(Message::UserText(std::move(text)));
  return req;
}

// Joins the system prompt and every block's text without separators, so the hash reference runs
// over the same text the guard is given.
std::string Concat(const ChatRequest& req) {
  std::string all = req.system;
  for (const auto& m : req.messages) {
    for (const auto& b : m.content) all += b.text;
  }
  return all;
}

void BM_GuardClean500KB(benchmark::State& state) {
  // The guard and the request are built once outside the loop; only the check is timed.
  auto guard = Guard::New();
  const ChatRequest req = CleanRequest(500 * 1024);
  for (auto _ : state) {
    auto checked = guard->CheckChatRequest(velmar::base::Context::Background(), req, EgressMeta{});
    // A finding here would mean the input is no longer the clean case, so the timing would not
    // count.
    if (!checked->report.findings.empty()) state.SkipWithError("unexpected finding");
    benchmark::DoNotOptimize(checked->report.request_hash);
  }
}

void BM_Sha256Clean500KB(benchmark::State& state) {
  // Joined before the loop, so that only the hash is timed.
  const std::string all = Concat(CleanRequest(500 * 1024));
  for (auto _ : state) benchmark::DoNotOptimize(velmar::base::Sha256Hex(all));
}

void BM_GuardEmails1MB(benchmark::State& state) {
  auto guard = Guard::New();
  const ChatRequest req = EmailRequest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto checked = guard->CheckChatRequest(velmar::base::Context::Background(), req, EgressMeta{});
    // The count must match exactly: with 2,500 addresses, 2,499 or 2,501 findings both fail the
    // run.
    if (checked->report.findings.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("missed addresses");
    benchmark::DoNotOptimize(checked->request.messages[0].content[0].text.size());
  }
  // Concat runs after the loop, so it costs no measured time. With linear growth the bytes per
  // second stay about level from 2,500 to 10,000 addresses.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Concat(req).size()));
}

void BM_Sha256Emails1MB(benchmark::State& state) {
  const std::string all = Concat(EmailRequest(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(velmar::base::Sha256Hex(all));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}

// 10,000 addresses make about 1 MB; 2,500 and 5,000 show the growth is linear.
BENCHMARK(BM_GuardClean500KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Clean500KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardEmails1MB)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Emails1MB)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// The argument is part of a benchmark's name, so only the 10,000 run is set against a hash; the
// smaller sizes have no reference.
VELMAR_BENCH_MAIN({{"BM_GuardClean500KB", "BM_Sha256Clean500KB"},
                   {"BM_GuardEmails1MB/10000", "BM_Sha256Emails1MB/10000"}})
