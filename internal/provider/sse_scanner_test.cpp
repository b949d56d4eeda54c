/*
 * Checks that events come out the same however the stream is cut into reads, and that a read error
 * surfaces after the complete events before it. Scan drains a StringReader through a fresh scanner
 * and flattens each event into one string, which the table and long-line tests compare.
 * FailingReader stands in where the stream has to break partway.
 */
#include "provider/sse_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::provider {
namespace {

// Every event of the stream as "name|data", read in pieces of piece bytes.
std::vector<std::string> Scan(std::string_view stream, size_t piece) {
  StringReader reader(stream, piece);
  SseScanner scanner(reader);
  std::vector<std::string> out;
  SseEvent ev;
  for (;;) {
    auto more = scanner.Next(ev);
    EXPECT_TRUE(more.ok()) << more.error().Message();
    // A failed read and a clean end both stop the loop; without the first check, *more would be
    // read from an error.
    if (!more.ok() || !*more) break;
    out.push_back(ev.event + "|" + ev.data);
  }
  return out;
}

TEST(SseScanner, FramesOverEveryPieceSize) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  // Scan joins name and data with "|", so "|\ny" means no name and two data lines, the first one
  // empty: a bare "data" without a colon still counts as a line.
  const std::vector<Case> cases = {
      {"named event", "event: a\ndata: 1\n\n", {"a|1"}},
      {"crlf and stray CRs", "event: a\r\ndata: 1\r\r\n\r\n", {"a|1"}},
      {"comments and blank runs", ": hi\n\n\n:x\nevent: a\n\n", {"a|"}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {"|one\ntwo\n three"}},
      {"empty data line counts", "data:\n\n", {"|"}},
      {"later event name wins", "event: a\nevent: b\ndata: x\n\n", {"b|x"}},
      {"unknown fields ignored", "id: 7\nretry: 10\ndata\ndata: y\n\n", {"|\ny"}},
      {"last event without blank line", "event: a\ndata: 1\n\nevent: b\ndata: 2", {"a|1", "b|2"}},
      {"last line ends in CR only", "data: z\r", {"|z"}},
      {"value colons kept", "data: a: b:c\n\n", {"|a: b:c"}},
      {"nothing pending at end", "\n: c\n", {}},
      {"lone CR is no line end", "data: a\rb\n\n", {"|a\rb"}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{0}}) {
      EXPECT_EQ(Scan(c.stream, piece), c.want) << c.name << " piece=" << piece;
    }
  }
}

TEST(SseScanner, LongLineAcrossManyReads) {
  std::string big(300000, 'x');
  std::string stream = "event: big\ndata: " + big + "\n\ndata: after\n\n";
  // Pieces of 4093 bytes spread the 300000-byte line over more than 70 reads, so carry_ has to
  // grow by repeated appends.
  for (size_t piece : {size_t{1}, size_t{4093}, size_t{0}}) {
    auto got = Scan(stream, piece);
    ASSERT_EQ(got.size(), 2u) << piece;
    EXPECT_EQ(got[0], "big|" + big);
    EXPECT_EQ(got[1], "|after");
  }
}

class FailingReader : public ByteReader {
 public:
  base::Result<std::string_view> Read() override {
    // The first piece holds one whole event and the start of another, so the error arrives while a
    // partial line is pending.
    if (calls_++ == 0) return std::string_view("data: 1\n\ndata: part");
    return base::Error::New("connection reset");
  }

 private:
  int calls_ = 0;
};

TEST(SseScanner, ReadErrorAfterCompleteEvents) {
  FailingReader reader;
  SseScanner scanner(reader);
  SseEvent ev;
  auto first = scanner.Next(ev);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_EQ(ev.data, "1");
  auto second = scanner.Next(ev);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "connection reset");
}

}  // namespace
}  // namespace velmar::provider
