// Reading a model's streamed reply, next to the floor it cannot beat:
// splitting the same bytes into lines with memchr. The stream is a recorded
// shape of about 10 MB (text deltas, then a tool call), handed over in the
// 16 KiB pieces curl delivers. A second pair feeds tool input in tiny pieces
// at 1 MB and 5 MB: the time must grow five-fold, not more.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "provider/anthropic.h"
#include "provider/openai.h"
#include "provider/sse_scanner.h"
#include "ratio_main.h"

namespace {

using velmar::provider::SseEvent;
using velmar::provider::SseScanner;
using velmar::provider::StringReader;

// Builds synthetic server-sent event streams in memory and times four levels of work on them:
// finding line ends, scanning events, parsing a whole reply, and parsing tool input cut very
// small. The two large streams are function-local statics fetched before the timed loop, so
// building them is not measured and later calls reuse them. Each parse iteration makes a new
// reader and a new response, so no state passes from one iteration to the next. The main at the
// end divides the times of paired benchmarks, matching them by name.
constexpr size_t kStreamBytes = 10 << 20;
constexpr size_t kPiece = 16384;

// Text deltas are added until the stream reaches text_bytes, so it can overshoot by part of one
// event. With text_bytes 0 the opening events already exceed the limit, and the text block is
// opened and closed with no delta. tool_piece must be above zero, or the loop over the input would
// not advance.
std::string AnthropicStream(size_t text_bytes, size_t tool_bytes, size_t tool_piece) {
  std::string s =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_b\",\"model\":\"m\","
      "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  while (s.size() < text_bytes) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"The quick brown fox jumps over the lazy dog, 다람쥐.\"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
       "\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"write_file\",\"input\":{}}}\n\n";
  // One JSON string value, split into pieces of tool_piece characters.
  std::string input = "{\"content\":\"" + std::string(tool_bytes, 'a') + "\"}";
  // The JSON wrapper adds 14 characters to tool_bytes. For 1 MiB in pieces of 8 that is 1,048,590
  // characters, hence 131,074 events, the last one holding 6 characters.
  for (size_t pos = 0; pos < input.size(); pos += tool_piece) {
    std::string piece = input.substr(pos, tool_piece);
    std::string escaped;
    // Each piece becomes part of a JSON string, so its quotes need a backslash; the input holds no
    // backslashes or control characters that would need one too. Escaping after the cut keeps a
    // backslash and its quote in the same event: the first 8 characters {"conten go out as
    // {\"conten.
    for (char c : piece) {
      if (c == '"') escaped += "\\\"";
      else escaped += c;
    }
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
         "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" + escaped + "\"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},"
       "\"usage\":{\"output_tokens\":99}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

std::string OpenAIStream(size_t text_bytes) {
  std::string s;
  while (s.size() < text_bytes) {
    s += "data: {\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":"
         "{\"content\":\"The quick brown fox jumps over the lazy dog, 다람쥐.\"},\"finish_reason\":null}]}\n\n";
  }
  // The tool call arrives whole in one chunk together with its finish reason, and [DONE] is the
  // marker that ends an OpenAI stream.
  s += "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"k\","
       "\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
       "data: [DONE]\n\n";
  return s;
}

const std::string& RecordedAnthropic() {
  // Text fills the first 9 MiB, then 1 MiB of tool input follows in 64-character pieces. The event
  // text around each piece is longer than the piece itself, so the tool part takes up well over 1
  // MiB of the stream.
  static const std::string s = AnthropicStream(kStreamBytes - (1 << 20), 1 << 20, 64);
  return s;
}

const std::string& RecordedOpenAI() {
  static const std::string s = OpenAIStream(kStreamBytes);
  return s;
}

// The reference: split the same bytes into lines, in the same pieces.
void BM_LineSplit(benchmark::State& state) {
  const std::string& data = RecordedAnthropic();
  for (auto _ : state) {
    size_t lines = 0;
    std::string carry;
    for (size_t pos = 0; pos < data.size(); pos += kPiece) {
      std::string_view piece = std::string_view(data).substr(pos, kPiece);
      const char* p = piece.data();
      const char* end = p + piece.size();
      // When a piece ends exactly on a line feed, p equals end and memchr searches zero bytes,
      // which returns null and ends the loop.
      while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
      // Copying the unfinished tail adds the cost a real splitter pays for lines that cross a
      // piece border. The count does not depend on it, since each line feed is counted in the
      // piece that holds it.
      carry.assign(p, end);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_SseScan(benchmark::State& state) {
  const std::string& data = RecordedAnthropic();
  for (auto _ : state) {
    StringReader reader(data, kPiece);
    SseScanner scanner(reader);
    SseEvent ev;
    size_t events = 0;
    while (*scanner.Next(ev)) ++events;
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_AnthropicParse(benchmark::State& state) {
  const std::string& data = RecordedAnthropic();
  for (auto _ : state) {
    StringReader reader(data, kPiece);
    velmar::runtime::ChatResponse out;
    auto err = velmar::provider::detail::ReadAnthropicStream(velmar::base::Context::Background(), reader, nullptr, out);
    // RatioReporter leaves out runs marked with an error, so a failed parse yields no ratio
    // instead of a misleadingly fast one.
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.content.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_OpenAIParse(benchmark::State& state) {
  const std::string& data = RecordedOpenAI();
  for (auto _ : state) {
    StringReader reader(data, kPiece);
    velmar::runtime::ChatResponse out;
    auto err = velmar::provider::detail::ReadOpenAIStream(velmar::base::Context::Background(), reader, nullptr, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.content.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Tool input of range(0) MB in 8-byte pieces, each its own event.
void BM_ToolInputTinyPieces(benchmark::State& state) {
  // No text deltas here, so nearly all of the stream is tool input events. The string is built
  // before the loop and is not timed.
  const std::string data = AnthropicStream(0, static_cast<size_t>(state.range(0)) << 20, 8);
  for (auto _ : state) {
    // An event with 8 characters of input is about 137 bytes long, so a 256-byte read holds fewer
    // than two of them and events keep crossing read borders.
    StringReader reader(data, 256);
    velmar::runtime::ChatResponse out;
    auto err = velmar::provider::detail::ReadAnthropicStream(velmar::base::Context::Background(), reader, nullptr, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.content.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The ratio is taken from times already expressed in the benchmark's unit, so both sides of a pair
// must use the same one; milliseconds against the default nanoseconds would be off by a factor of
// a million.
BENCHMARK(BM_LineSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAIParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolInputTinyPieces)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

// Names must match the registered ones exactly, including the /5 and /1 that Arg adds, because a
// pair with an unknown name is skipped without a message. For the last pair about 5.00x means
// linear growth, while quadratic growth would show about 25x.
VELMAR_BENCH_MAIN({{"BM_SseScan", "BM_LineSplit"},
                   {"BM_AnthropicParse", "BM_LineSplit"},
                   {"BM_OpenAIParse", "BM_LineSplit"},
                   {"BM_ToolInputTinyPieces/5", "BM_ToolInputTinyPieces/1"}})
