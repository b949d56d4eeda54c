/*
 * Pins the verdicts, exact message texts, intents and word extraction of the command checks with
 * tables of sample lines. The first table runs the whole ValidateCommand chain, so its rows also
 * fix which check answers first when several could. The second covers ClassifyCommand, and the
 * last test calls the parsing helpers directly, where a mistake is easier to locate than through a
 * verdict. Because texts are compared whole, rewording a message in the implementation means
 * changing the rows here too.
 */
#include "tools/files/command_validation.h"

#include <gtest/gtest.h>

namespace velmar::tools {
namespace {

using runtime::PermissionMode;
constexpr auto kRO = PermissionMode::ModeReadOnly;
constexpr auto kWW = PermissionMode::ModeWorkspaceWrite;
constexpr auto kDF = PermissionMode::ModeDangerFullAccess;

// One command line with its mode and workspace, and the outcome expected from the full chain. An
// allow has an empty text.
struct Case {
  const char* command;
  PermissionMode mode;
  const char* workspace;
  ValidationKind kind;
  const char* text;  // the reason of a block or the message of a warning
};

// Rows are grouped by the mode or check they exercise. Some lines appear in more than one mode to
// show that only the mode changes the answer: `rm x` is blocked in read-only and allowed in
// workspace-write, and so is the `sed -i` line. The `../` rows vary the workspace too: `cat ../x`
// warns with /w because the line does not contain /w, while `cat /w/a/../x` does and passes.
TEST(ValidateCommand, Table) {
  const Case cases[] = {
      // read-only
      {"cat a.txt", kRO, "", ValidationKind::kAllow, ""},
      {"rm x", kRO, "", ValidationKind::kBlock,
       "Command \"rm\" modifies the filesystem and is not allowed in read-only mode"},
      {"npm install", kRO, "", ValidationKind::kBlock,
       "Command \"npm\" modifies system state and is not allowed in read-only mode"},
      {"ls > out.txt", kRO, "", ValidationKind::kBlock,
       "Command contains write redirection \">\" which is not allowed in read-only mode"},
      {"ls >> out.txt", kRO, "", ValidationKind::kBlock,
       "Command contains write redirection \">\" which is not allowed in read-only mode"},
      {"echo \"a > b\"", kRO, "", ValidationKind::kBlock,
       "Command contains write redirection \">\" which is not allowed in read-only mode"},
      {"git status", kRO, "", ValidationKind::kAllow, ""},
      {"git", kRO, "", ValidationKind::kAllow, ""},
      {"git -C repo commit -m x", kRO, "", ValidationKind::kBlock,
       "Git subcommand \"commit\" modifies repository state and is not allowed in read-only mode"},
      {"sudo -u bob rm x", kRO, "", ValidationKind::kBlock,
       "Command \"rm\" modifies the filesystem and is not allowed in read-only mode"},
      {"sudo ls", kRO, "", ValidationKind::kAllow, ""},
      {"sed -i s/a/b/ f", kRO, "", ValidationKind::kBlock, "sed -i (in-place editing) is not allowed in read-only mode"},
      {"FOO=1 BAR='a b' touch x", kRO, "", ValidationKind::kBlock,
       "Command \"touch\" modifies the filesystem and is not allowed in read-only mode"},
      // workspace-write
      {"rm /etc/hosts", kWW, "", ValidationKind::kWarn,
       "Command targets a system path outside the workspace — requires elevated permission"},
      {"ls /etc/", kWW, "", ValidationKind::kAllow, ""},
      {"rm x", kWW, "", ValidationKind::kAllow, ""},
      {"sed -i s/a/b/ f", kWW, "", ValidationKind::kAllow, ""},
      // danger-full
      {"rm -rf build", kDF, "", ValidationKind::kWarn,
       "Recursive forced deletion detected — verify the target path is correct"},
      {"rm -r -f build", kDF, "", ValidationKind::kWarn,
       "Recursive forced deletion detected — verify the target path is correct"},
      {"rm --recursive --force build", kDF, "", ValidationKind::kWarn,
       "Recursive forced deletion detected — verify the target path is correct"},
      {"rm -r build", kDF, "", ValidationKind::kAllow, ""},
      {"chmod -R 777 .", kDF, "", ValidationKind::kWarn,
       "Destructive command detected: Recursively setting world-writable permissions"},
      {"mkfs -t ext4 /dev/x", kDF, "", ValidationKind::kWarn,
       "Destructive command detected: Filesystem creation will destroy existing data on the device"},
      {"shred f", kDF, "", ValidationKind::kWarn, "Command \"shred\" is inherently destructive and may cause data loss"},
      // every mode
      {"cat ../x", kDF, "", ValidationKind::kWarn,
       "Command contains directory traversal pattern '../' — verify the target path resolves within the workspace"},
      {"cat /w/a/../x", kDF, "/w", ValidationKind::kAllow, ""},
      {"cat ../x", kRO, "/w", ValidationKind::kWarn,
       "Command contains directory traversal pattern '../' — verify the target path resolves within the workspace"},
      {"ls ~/", kDF, "", ValidationKind::kWarn,
       "Command references home directory — verify it stays within the workspace scope"},
      {"echo $HOME", kRO, "", ValidationKind::kWarn,
       "Command references home directory — verify it stays within the workspace scope"},
      // the safety guard comes first, in every mode
      {"ls ~/.ssh", kDF, "", ValidationKind::kBlock,
       "Command references a secret/auth path (.env, provider config, token, key, or SSH credential)"},
      {"cat .env", kDF, "", ValidationKind::kBlock,
       "Command references a secret/auth path (.env, provider config, token, key, or SSH credential)"},
      {"cat SERVER.KEY", kWW, "", ValidationKind::kBlock,
       "Command references a secret/auth path (.env, provider config, token, key, or SSH credential)"},
      {"cat my.envelope", kDF, "", ValidationKind::kAllow, ""},
      {"grep -r Foo internal/runtime/", kDF, "", ValidationKind::kAllow, ""},
      {"echo x > internal/runtime/a.cpp", kDF, "", ValidationKind::kBlock,
       "Command attempts to modify Velmar runtime/core paths that require explicit user/Codex approval"},
      {"sed -i s/a/b/ internal/server/x.cpp", kDF, "", ValidationKind::kBlock,
       "Command attempts to modify Velmar runtime/core paths that require explicit user/Codex approval"},
      {"cp a .mcp.json", kDF, "", ValidationKind::kBlock,
       "Command attempts to modify Velmar runtime/core paths that require explicit user/Codex approval"},
  };
  for (const Case& c : cases) {
    // Names the command and mode in a failure, since all rows share the same two expectations.
    SCOPED_TRACE(std::string(c.command) + " / mode " + std::to_string(static_cast<int>(c.mode)));
    ValidationResult r = ValidateCommand(c.command, c.mode, c.workspace);
    EXPECT_EQ(r.kind, c.kind);
    // A block carries its text in reason and a warning in message. For an allow this compares the
    // empty message with "", so a stray warning text would fail as well.
    EXPECT_EQ(c.kind == ValidationKind::kBlock ? r.reason : r.message, c.text);
  }
}

// Covers the places where lookup order or a special case matters: rm is destructive although it is
// a write command too, sed changes from read-only to write with -i, and bare git is read-only.
// `FOO=1 git push` shows that a leading assignment does not hide the command, and `A=1 B=2` that
// assignments alone give an unknown intent.
TEST(ClassifyCommand, Table) {
  const std::pair<const char*, CommandIntent> cases[] = {
      {"FOO=1 git push", CommandIntent::kWrite},
      {"git", CommandIntent::kReadOnly},
      {"git -c a=b log", CommandIntent::kReadOnly},
      {"rm", CommandIntent::kDestructive},
      {"wipefs /dev/x", CommandIntent::kDestructive},
      {"cp a b", CommandIntent::kWrite},
      {"kill 1", CommandIntent::kProcessManagement},
      {"sudo ls", CommandIntent::kSystemAdmin},
      {"sed -i s/a/b/ f", CommandIntent::kWrite},
      {"sed s/a/b/ f", CommandIntent::kReadOnly},
      {"curl x", CommandIntent::kNetwork},
      {"npm i", CommandIntent::kPackageManagement},
      {"snap install x", CommandIntent::kPackageManagement},
      {"frobnicate", CommandIntent::kUnknown},
      {"A=1 B=2", CommandIntent::kUnknown},
      {"", CommandIntent::kUnknown},
  };
  for (const auto& [command, intent] : cases) {
    EXPECT_EQ(ClassifyCommand(command), intent) << command;
  }
}

// Checks the helpers on the inputs where their loops skip, stop or run out of words.
TEST(CommandParsing, FirstWordSudoAndGit) {
  EXPECT_EQ(detail::ExtractFirstCommand("FOO=1 BAR='a b' make x"), "make");
  // The value holds an escaped quote, which must not end it; otherwise the scan would stop inside
  // the value and return a piece of it instead of ls.
  EXPECT_EQ(detail::ExtractFirstCommand("  X=\"q \\\" r\" ls"), "ls");
  // An '=' further along the line is no assignment when the text before it is not a plain name.
  EXPECT_EQ(detail::ExtractFirstCommand("ls --color=auto"), "ls");
  // With nothing before the '=' there is no name, so the word is returned as it stands.
  EXPECT_EQ(detail::ExtractFirstCommand("=x ls"), "=x");
  EXPECT_EQ(detail::ExtractFirstCommand("A=1 B=2"), "");
  // Three kinds of option in one line: -u takes the next word as its value, -E stands alone, and
  // -- ends the options.
  EXPECT_EQ(detail::ExtractSudoInner("sudo -u bob -E -- rm -rf x"), "rm -rf x");
  EXPECT_EQ(detail::ExtractSudoInner("sudo -i"), "");
  // The values repo and k=v must be skipped with their flags, or repo would be returned as the
  // subcommand.
  EXPECT_EQ(detail::GitSubcommand("git -C repo -c k=v --no-pager push origin"), "push");
}

}  // namespace
}  // namespace velmar::tools
