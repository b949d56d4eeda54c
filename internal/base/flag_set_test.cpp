/*
 * Checks how FlagSet splits arguments into flags and leftovers, which value spellings it accepts,
 * and the exact wording of its errors and usage text. Flags registers four flags and keeps the
 * returned pointers; after a parse, the tests read the results through them. Its Parse helper
 * captures what FlagSet prints, so messages can be compared as strings. Parsing changes the flag
 * values, so each command line gets a Flags of its own.
 */
#include "base/flag_set.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmar::base {
namespace {

// fs has to stay the first member: members are initialised in declaration order, and the pointers
// below are obtained by calling fs.
struct Flags {
  FlagSet fs{"prog"};
  std::string* provider = fs.String("provider", "anthropic", "LLM provider");
  int64_t* iters = fs.Int("max-iterations", 100, "max rounds");
  bool* serve = fs.Bool("serve", false, "run as server");
  std::string* model = fs.String("model", "", "model id");

  FlagSet::Outcome Parse(std::vector<std::string> args, std::string* err_out = nullptr) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    auto outcome = fs.Parse(args, mem);
    // open_memstream sets buf and len reliably only on a flush or close, so the close comes before
    // the copy. The buffer belongs to the caller and is freed afterwards.
    std::fclose(mem);
    if (err_out) *err_out = std::string(buf, len);
    free(buf);
    return outcome;
  }
};

TEST(FlagSet, AcceptsGoSyntax) {
  Flags f;
  // Parsing ends at "rest", so the later -serve=false is left over as an argument and serve stays
  // true.
  ASSERT_EQ(f.Parse({"--provider", "stub", "-max-iterations=7", "-serve", "--model=m1", "rest", "-serve=false"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(*f.provider, "stub");
  EXPECT_EQ(*f.iters, 7);
  EXPECT_TRUE(*f.serve);
  EXPECT_EQ(*f.model, "m1");
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-serve=false"}));  // stops at the first non-flag
  EXPECT_TRUE(f.fs.IsSet("serve"));
}

TEST(FlagSet, BooleansAndTerminator) {
  Flags f;
  ASSERT_EQ(f.Parse({"-serve=false", "--", "-model", "x"}), FlagSet::Outcome::kOk);
  EXPECT_FALSE(*f.serve);
  EXPECT_EQ(*f.model, "");
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"-model", "x"}));
  Flags g;
  ASSERT_EQ(g.Parse({"-serve", "word"}), FlagSet::Outcome::kOk);  // a bool takes no next argument
  EXPECT_TRUE(*g.serve);
  EXPECT_EQ(g.fs.Args(), (std::vector<std::string>{"word"}));
  Flags h;
  // The integer flag honours a base prefix: 0x10 is read as 16.
  ASSERT_EQ(h.Parse({"-max-iterations", "0x10"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(*h.iters, 16);
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-max-iterations", "ten"}, FlagSet::Outcome::kError, "invalid value \"ten\" for flag -max-iterations: parse error"},
      {{"-max-iterations", "99999999999999999999"}, FlagSet::Outcome::kError,
       "invalid value \"99999999999999999999\" for flag -max-iterations: value out of range"},
      {{"-serve=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -serve: parse error"},
      {{"-model"}, FlagSet::Outcome::kError, "flag needs an argument: -model"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::kHelp, "Usage of prog:"},
      {{"--help"}, FlagSet::Outcome::kHelp, "Usage of prog:"},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string err;
    EXPECT_EQ(f.Parse(c.args, &err), c.want) << c.args[0];
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    // The usage text follows the message in the error cases too, not only for -h.
    EXPECT_NE(err.find("  -provider string\n"), std::string::npos);
  }
}

TEST(FlagSet, UsageLayoutAsGo) {
  Flags f;
  std::string want =
      "Usage of prog:\n"
      "  -max-iterations int\n    \tmax rounds (default 100)\n"
      "  -model string\n    \tmodel id\n"
      "  -provider string\n    \tLLM provider (default \"anthropic\")\n"
      "  -serve\n    \trun as server\n";
  EXPECT_EQ(f.fs.Usage(), want);
  f.fs.SetUsageOrder(true);
  // With the usage order set, provider, registered first, leads instead of the alphabetical
  // max-iterations. The 40 characters are 15 for the heading line, 19 for the flag line and 6 of
  // the description.
  EXPECT_EQ(f.fs.Usage().substr(0, 40), "Usage of prog:\n  -provider string\n    \tL");
}

}  // namespace
}  // namespace velmar::base
