#include "provider/factory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/testsupport.h"

namespace velmar::provider {
namespace {

TEST(Factory, NamesAreExact) {
  EXPECT_EQ((*New("anthropic", "k", "m"))->Name(), "anthropic");
  EXPECT_EQ((*New("openai", "k", "m"))->Name(), "openai");
  EXPECT_EQ(New("Anthropic", "k", "m").error().Message(),
            "provider: unknown \"Anthropic\" (supported: anthropic, openai, stub)");
  EXPECT_EQ(New("stub", "", "").error().Message(), "stub: script path is required (pass via -endpoint)");
  testsupport::TempDir dir;
  std::ofstream(dir.Join("s.json")) << R"({"responses":[{"kind":"text","text":"hi"}]})";
  auto stub = New("stub", "", "", Options{dir.Join("s.json")});
  ASSERT_TRUE(stub.ok());
  EXPECT_EQ((*stub)->Name(), "stub");
}

TEST(Factory, RedactAPIKey) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", "<redacted>"},
      {"sk-1234", "<redacted>"},
      {"sk-ant-12345678", "<redacted>"},  // 15 characters: still too short to show
      {"sk-ant-0123456789abcdef", "sk-a...cdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactAPIKey(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace velmar::provider
