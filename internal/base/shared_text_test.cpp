#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmar::base {
namespace {

TEST(SharedText, EqualTextsShareOneCopyUntilTheLastHolderLetsGo) {
  std::string prompt(9000, 'p');
  auto a = ShareText(prompt);
  auto b = ShareText(std::string(prompt));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*a, prompt);
  auto other = ShareText(prompt + "!");
  EXPECT_NE(other.get(), a.get());
  EXPECT_EQ(*other, prompt + "!");
  auto empty = ShareText("");
  EXPECT_EQ(ShareText("").get(), empty.get());

  a.reset();
  EXPECT_EQ(b.use_count(), 1);  // the table holds no reference of its own
  b.reset();
  auto again = ShareText(prompt);  // made anew after the last one went
  EXPECT_EQ(*again, prompt);
  EXPECT_EQ(again.use_count(), 1);
}

// Holders on many threads take and drop the same few texts at once: each
// always gets its own content, and a copy being freed is never handed out.
TEST(SharedText, ThreadsTakingAndDroppingTheSameTextsAtOnce) {
  const std::vector<std::string> texts = {std::string(3000, 'a'), std::string(3000, 'b'), "short"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&texts, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::string& want = texts[static_cast<size_t>(i + t) % texts.size()];
        std::shared_ptr<const std::string> got = ShareText(want);
        ASSERT_EQ(*got, want);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace velmar::base
