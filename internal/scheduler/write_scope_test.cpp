/*
 * Runs tables of inputs through the write-scope functions and compares exact paths, keys, reasons
 * and messages, so the wording and the order of results are part of what is pinned. The tests
 * follow the path of a declared entry: lexical cleaning, canonical scope, overlap between two
 * scopes, global denial, and last the derived locks that combine those steps. Required-check ids
 * are covered separately at the end. The tests share no state and touch no files.
 */
#include "scheduler/write_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::scheduler {
namespace {

// The rows fix how ".." resolves. In "a/../.." the first ".." removes "a" and the second finds
// nothing to remove, so ".." stays, while "/../a" becomes "/a" because a rooted path has nothing
// above it. "~" counts as an ordinary element, so "~/x/../y" gives "~/y".
TEST(WriteScopeTest, CleanScopePath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},        {"a//b/", "a/b"},  {"./a/./b", "a/b"},     {"a/../b", "b"},
      {"../a", "../a"}, {"a/../..", ".."}, {"../../x", "../../x"}, {"/../a", "/a"},
      {"/", "/"},       {"a/b/..", "a"},   {"~/x/../y", "~/y"},    {"..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanScopePath(c.in), c.want) << c.in;
}

TEST(WriteScopeTest, NormalizeWriteScope) {
  struct Case {
    std::string entry, path, key;
    bool glob, dir;
  };
  const Case cases[] = {
      {"./internal/server/", "internal/server", "path:internal/server/**", false, true},
      {"internal/**", "internal", "path:internal/**", true, true},
      {"internal", "internal", "path:internal/**", false, true},
      {"internal/", "internal", "path:internal/**", false, true},
      {"internal/server/notes.md", "internal/server/notes.md", "path:internal/server/notes.md", false, false},
      {"web/src/app.ts", "web/src/app.ts", "path:web/src/app.ts", false, false},
      {"**/*.md", "**/*.md", "path:**/*.md", true, false},
      {"Makefile", "Makefile", "path:Makefile/**", false, true},
      {"README.md", "README.md", "path:README.md", false, false},
      {"/", ".", "path:./**", false, true},
      {"path:", ".", "path:.", false, false},
      {"  path:./docs//a.md ", "docs/a.md", "path:docs/a.md", false, false},
      {"~/notes/", "~/notes/", "path:~/notes/**", false, true},
      {"~", "~", "path:~/**", false, true},
      {"**", "**", "path:**", true, false},
  };
  for (const Case& c : cases) {
    auto got = NormalizeWriteScope(c.entry);
    // Has to stop this test on failure, since the checks below read through got and a failed
    // result holds no scope.
    ASSERT_TRUE(got.ok()) << c.entry << ": " << got.error().Message();
    // The untouched entry must survive: "  path:./docs//a.md " keeps its blanks and prefix in raw
    // although path is "docs/a.md".
    EXPECT_EQ(got->raw, c.entry);
    EXPECT_EQ(got->path, c.path) << c.entry;
    EXPECT_EQ(got->lock_key, c.key) << c.entry;
    EXPECT_EQ(got->is_glob, c.glob) << c.entry;
    EXPECT_EQ(got->is_dir_scope, c.dir) << c.entry;
  }
  for (std::string blank : {"", "  \t\n"}) {
    auto got = NormalizeWriteScope(blank);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "scheduler: empty write scope");
  }
}

// A folder covers what lies below it only at an element boundary: "web/src" overlaps
// "web/src/pages/a.tsx", but "docs" does not overlap "docsx/a.md" although the text is a prefix.
// "." stands for the whole repository and overlaps a file at any depth.
TEST(WriteScopeTest, DetectPathOverlap) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"docs/**", "docs/a/b.md", true},
      {"docs/**", "docs", true},
      {"docs/a.md", "docs/b.md", false},
      {".", "web/src/app.ts", true},
      {"**", "a.txt", true},
      {"a.txt", "**/*", true},
      {"**/*.md", "docs/a.md", false},
      {"docs/a.md", "docs/**", true},
      {"docs", "docsx/a.md", false},
      {"internal/server/x.cpp", "internal/server/x.cpp", true},
      {"web/src", "web/src/pages/a.tsx", true},
  };
  for (const Case& c : cases) {
    auto a = NormalizeWriteScope(c.a);
    auto b = NormalizeWriteScope(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(DetectPathOverlap(*a, *b), c.overlap) << c.a << " vs " << c.b;
    // Overlap must not depend on which scope comes first, so each row is checked again with the
    // sides exchanged.
    EXPECT_EQ(DetectPathOverlap(*b, *a), c.overlap) << c.b << " vs " << c.a;
  }
}

// An empty reason means the entry is allowed. Escapes are judged after cleaning: "docs/../../a.md"
// climbs above the root and is refused, while "docs/../a.md" is just "a.md". Names match as whole
// elements, so "internal/runtimes" and ".github" pass beside the denied "internal/runtime" and
// ".git".
TEST(WriteScopeTest, HardDeny) {
  struct Case {
    std::string entry, reason;
  };
  const Case cases[] = {
      {".velmar/x", ".velmar is always control-plane private"},
      {".velmar", ".velmar is always control-plane private"},
      {".env.local", "environment files are secret-bearing"},
      {"config/.envrc", "environment files are secret-bearing"},
      {"certs/site.pem", "secret-bearing file extension"},
      {"a/b.p12", "secret-bearing file extension"},
      {"ios/app.mobileprovision", "secret-bearing file extension"},
      {"path:~/.ssh/id_ed25519", "home credential directory"},
      {"~/.claude", "home credential directory"},
      {"~/.config/gh/tokens.json", "home config token"},
      {"~/.config/gh/config.yml", ""},
      {"internal/runtime", "runtime self-modification is globally denied in V1"},
      {"./internal/clirunner/**", "CLI runner self-modification is globally denied in V1"},
      {"internal/runtimes", ""},
      {"internal/server/notes.md", ""},
      {"/", ""},
      {"/etc/passwd", "path escapes the repository"},
      {"/home/u/project/a.md", "path escapes the repository"},
      {"../other/a.md", "path escapes the repository"},
      {"docs/../../a.md", "path escapes the repository"},
      {"..", "path escapes the repository"},
      {"docs/../a.md", ""},
      // Without case, as a case-insensitive file system sees them.
      {"docs/.ENV", "environment files are secret-bearing"},
      {".Velmar/x", ".velmar is always control-plane private"},
      {"certs/Site.PEM", "secret-bearing file extension"},
      {"Internal/Runtime/a.cpp", "runtime self-modification is globally denied in V1"},
      // Repository metadata.
      {".git", ".git is repository metadata"},
      {"sub/.GIT/hooks/**", ".git is repository metadata"},
      {".github/workflows/ci.yml", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HardDenyReason(c.entry), c.reason) << c.entry;

  TaskContract contract;
  // Two of the three entries are denied; the message must name ".env.local", the first of them in
  // declared order.
  contract.write_scope = {"docs/a.md", ".env.local", "internal/runtime"};
  base::Error err = ValidateGlobalHardDeny(contract);
  EXPECT_EQ(err.Message(),
            "scheduler: write scope \".env.local\" violates global hard deny: environment files are secret-bearing");
  contract.write_scope = {"docs/a.md"};
  EXPECT_TRUE(ValidateGlobalHardDeny(contract).ok());
}

// The expected pairs are listed in key order, so "area:server" stands before "path:..." whatever
// the order of derivation. One entry can yield several locks: "internal/store/schema.cpp" gives
// its path, "area:store" and "db-schema".
TEST(WriteScopeTest, DeriveLockKeys) {
  struct Case {
    std::vector<std::string> write_scope, lock_keys;
    std::vector<std::pair<std::string, std::string>> want;  // key, type
  };
  const Case cases[] = {
      {{"internal/server/notes.md"}, {}, {{"area:server", "semantic"}, {"path:internal/server/notes.md", "path"}}},
      {{"internal/store/schema.cpp"},
       {},
       {{"area:store", "semantic"}, {"db-schema", "semantic"}, {"path:internal/store/schema.cpp", "path"}}},
      {{"CMakeLists.txt", "web/package.json"},
       {},
       {{"dependency:cpp", "semantic"},
        {"dependency:web", "semantic"},
        {"path:CMakeLists.txt", "path"},
        {"path:web/package.json", "path"}}},
      {{"desktop/"}, {}, {{"path:desktop/**", "path"}, {"release:macos-app", "semantic"}}},
      {{"web/src/pages/ChatPage.tsx"},
       {},
       {{"area:web-chat", "semantic"}, {"path:web/src/pages/ChatPage.tsx", "path"}}},
      // An explicit key is used as given, not normalised.
      {{"foo"},
       {"path:foo", " ", " db-schema "},
       {{"db-schema", "semantic"}, {"path:foo", "path"}, {"path:foo/**", "path"}}},
      // A key added again keeps one entry with the type of the last addition.
      {{"internal/server/a.cpp"},
       {"area:server"},
       {{"area:server", "semantic"}, {"path:internal/server/a.cpp", "path"}}},
      {{"docs/a.md"}, {"path:internal/server/**"}, {{"path:docs/a.md", "path"}, {"path:internal/server/**", "path"}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    TaskContract contract;
    contract.write_scope = c.write_scope;
    contract.lock_keys = c.lock_keys;
    // If read scopes were counted, "area:store" and "db-schema" would turn up in rows that do not
    // expect them, the empty row included.
    contract.read_scope = {"internal/store/schema.cpp"};  // reads take no locks
    auto got = DeriveLockKeys(contract);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::pair<std::string, std::string>> pairs;
    // Pairs can be compared and printed by the test library; comparing whole vectors also checks
    // the sort order and that no key appears twice.
    for (const DerivedLock& l : *got) pairs.emplace_back(l.lock_key, l.lock_type);
    // The last row has no write scope, so its first element must not be read for the label.
    EXPECT_EQ(pairs, c.want) << (c.write_scope.empty() ? "" : c.write_scope[0]);
  }

  TaskContract denied;
  // The first entry is acceptable, yet the call must fail as a whole instead of returning the
  // locks of the good entry.
  denied.write_scope = {"docs/a.md", "../x"};
  auto err = DeriveLockKeys(denied);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(),
            "scheduler: write scope \"../x\" violates global hard deny: path escapes the repository");
  TaskContract blank;
  blank.write_scope = {"docs/a.md", " "};
  // The expected text is that of NormalizeWriteScope, not a hard-deny message, so a blank entry is
  // refused as blank.
  EXPECT_EQ(DeriveLockKeys(blank).error().Message(), "scheduler: empty write scope");
}

// Normalising and validating are separate steps. Normalising trims and drops blanks but keeps
// duplicates and letter case, so "Web_Build" passes through it unchanged and is refused only by
// validation. A list with nothing left falls back to "git_diff_check".
TEST(WriteScopeTest, RequiredChecks) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"git diff --check", "", "web_build"}, {"git_diff_check", "web_build"}},
      {{}, {"git_diff_check"}},
      {{" ", "\t"}, {"git_diff_check"}},
      {{" unit_server ", "unit_server", "Web_Build"}, {"unit_server", "unit_server", "Web_Build"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePRTaskRequiredCheckIDs(c.in), c.want);

  // An empty list is valid here; the fallback id comes from normalising, not from validation.
  EXPECT_TRUE(ValidateRequiredChecks({}).ok());
  EXPECT_TRUE(ValidateRequiredChecks({"git_diff_check", "forbidden_path_scan", "web_build", "web_typecheck",
                                      "unit_internal", "unit_server", "unit_all", "daemon_build"})
                  .ok());
  // Both "lint" and "x" are unknown, and the first in list order is reported.
  EXPECT_EQ(ValidateRequiredChecks({"web_build", "lint", "x"}).Message(), "scheduler: unknown required check \"lint\"");
  EXPECT_EQ(ValidateRequiredChecks({"Web_Build"}).Message(), "scheduler: unknown required check \"Web_Build\"");
}

}  // namespace
}  // namespace velmar::scheduler
