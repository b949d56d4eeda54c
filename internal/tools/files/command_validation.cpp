/*
 * Judges a shell command line by its text, giving an allow, a block with a reason or a warning
 * with a message, and separately sorts a line into an intent. ValidateCommand runs its checks in a
 * fixed order and stops at the first result that is not an allow, so an earlier check decides
 * which text the caller sees. The checks and ClassifyCommand share the detail helpers, which cut
 * out the first command word, the command under sudo and the git subcommand for lookup in the
 * tables. The functions read different tables, so a word added to one table changes some answers
 * and not others.
 */
#include "tools/files/command_validation.h"

#include <array>
#include <fmt/format.h>

#include "base/format.h"
#include "tools/files/safety_guard.h"
#include "tools/text_fields.h"

namespace velmar::tools {

namespace {

using runtime::PermissionMode;

constexpr std::array kWriteCommands = {
    "cp", "mv", "rm", "mkdir", "rmdir", "touch", "chmod", "chown", "chgrp",
    "ln", "install", "tee", "truncate", "shred", "mkfifo", "mknod", "dd",
};
// Read by the read-only and workspace-write checks but not by ClassifyCommand, so a new word here
// changes what is blocked or warned about without changing its intent.
constexpr std::array kStateModifyingCommands = {
    "apt", "apt-get", "yum", "dnf", "pacman", "brew", "pip", "pip3", "npm",
    "yarn", "pnpm", "bun", "cargo", "gem", "go", "rustup", "docker", "systemctl",
    "service", "mount", "umount", "kill", "pkill", "killall", "reboot", "shutdown",
    "halt", "poweroff", "useradd", "userdel", "usermod", "groupadd", "groupdel",
    "crontab", "at",
};
// Only ClassifyCommand reads this table; ValidateReadOnly refuses by the write tables and does not
// look here. Since sed is listed, its in-place form needs the separate " -i" tests.
constexpr std::array kReadOnlyCommands = {
    "ls", "cat", "head", "tail", "less", "more", "wc", "sort", "uniq", "grep",
    "egrep", "fgrep", "find", "which", "whereis", "whatis", "man", "info", "file",
    "stat", "du", "df", "free", "uptime", "uname", "hostname", "whoami", "id",
    "groups", "env", "printenv", "echo", "printf", "date", "cal", "bc", "expr",
    "test", "true", "false", "pwd", "tree", "diff", "cmp", "md5sum", "sha256sum",
    "sha1sum", "xxd", "od", "hexdump", "strings", "readlink", "realpath",
    "basename", "dirname", "seq", "yes", "tput", "column", "jq", "yq", "xargs",
    "tr", "cut", "paste", "awk", "sed",
};
constexpr std::array kNetworkCommands = {
    "curl", "wget", "ssh", "scp", "rsync", "ftp", "sftp", "nc", "ncat", "telnet",
    "ping", "traceroute", "dig", "nslookup", "host", "whois", "ifconfig", "ip",
    "netstat", "ss", "nmap",
};
constexpr std::array kProcessCommands = {
    "kill", "pkill", "killall", "ps", "top", "htop", "bg", "fg", "jobs", "nohup",
    "disown", "wait", "nice", "renice",
};
constexpr std::array kPackageCommands = {
    "apt", "apt-get", "yum", "dnf", "pacman", "brew", "pip", "pip3", "npm",
    "yarn", "pnpm", "bun", "cargo", "gem", "go", "rustup", "snap", "flatpak",
};
constexpr std::array kSystemAdminCommands = {
    "sudo", "su", "chroot", "mount", "umount", "fdisk", "parted", "lsblk", "blkid",
    "systemctl", "service", "journalctl", "dmesg", "modprobe", "insmod", "rmmod",
    "iptables", "ufw", "firewall-cmd", "sysctl", "crontab", "at", "useradd",
    "userdel", "usermod", "groupadd", "groupdel", "passwd", "visudo",
};
// shred is also in kWriteCommands, so ClassifyCommand has to look here first to report it as
// destructive.
constexpr std::array kAlwaysDestructiveCommands = {"shred", "wipefs"};
constexpr std::array kGitReadOnlySubcommands = {
    "status", "log", "diff", "show", "branch", "tag", "stash", "remote", "fetch",
    "ls-files", "ls-tree", "cat-file", "rev-parse", "describe", "shortlog",
    "blame", "bisect", "reflog", "config",
};
// Flags whose value is the next word. ExtractSudoInner skips that word too, or the user in `-u
// bob` would be taken for the command.
constexpr std::array kSudoValueFlags = {"-u", "-g", "-U", "-C", "-r", "-t", "-T", "-D", "-p", "-h"};
constexpr std::array kGitValueFlags = {"-C", "-c"};

// The first entry found is the one named in the message. `ls >> out.txt` contains ">" and is
// therefore reported with ">".
constexpr std::array kWriteRedirections = {">", ">>", ">&"};
// The closing slash keeps an entry from matching a longer name: "/etc/" is found in /etc/hosts but
// not in /etcetera.
constexpr std::array kSystemPaths = {
    "/etc/", "/usr/", "/var/", "/boot/", "/sys/", "/proc/", "/dev/", "/sbin/", "/lib/", "/opt/",
};

struct DestructivePattern {
  std::string_view pattern;
  std::string_view warning;
};
// Matched as plain substrings from top to bottom, and the first hit supplies the warning, so
// spacing and flag order inside a pattern count.
constexpr std::array<DestructivePattern, 6> kDestructivePatterns = {{
    {"mkfs", "Filesystem creation will destroy existing data on the device"},
    {"dd if=", "Direct disk write — can overwrite partitions or devices"},
    {"> /dev/sd", "Writing to raw disk device"},
    {"chmod -R 777", "Recursively setting world-writable permissions"},
    {"chmod -R 000", "Recursively removing all permissions"},
    {":(){ :|:& };:", "Fork bomb — will crash the system"},
}};

template <size_t N>
bool In(const std::array<const char*, N>& table, std::string_view word) {
  for (const char* entry : table) {
    if (word == entry) return true;
  }
  return false;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True for an empty string as well; ExtractFirstCommand rules that case out itself by testing for
// '=' at index 0.
bool IsName(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A bare `git`, or one followed by options alone, has no subcommand and counts as read-only.
bool GitSubcommandIsReadOnly(std::string_view command) {
  std::string sub = detail::GitSubcommand(command);
  return sub.empty() || In(kGitReadOnlySubcommands, sub);
}

// Refuses by table: a word in neither write table goes on to the sudo, redirection and git tests,
// and is allowed if none of them objects.
ValidationResult ValidateReadOnly(std::string_view command) {
  std::string word = detail::ExtractFirstCommand(command);
  if (word.empty()) return ValidationResult::Allow();
  if (In(kWriteCommands, word)) {
    return ValidationResult::Block(fmt::format(
        "Command {} modifies the filesystem and is not allowed in read-only mode", base::Quote(word)));
  }
  if (In(kStateModifyingCommands, word)) {
    return ValidationResult::Block(fmt::format(
        "Command {} modifies system state and is not allowed in read-only mode", base::Quote(word)));
  }
  if (word == "sudo") {
    std::string inner = detail::ExtractSudoInner(command);
    if (!inner.empty()) {
      ValidationResult r = ValidateReadOnly(inner);
      // Only a block ends the check here. After an allow the outer line still goes through the
      // redirection test below.
      if (r.kind == ValidationKind::kBlock) return r;
    }
  }
  // Searches the whole line, quoted text included, so `echo "a > b"` is blocked as well.
  for (const char* redirection : kWriteRedirections) {
    if (Contains(command, redirection)) {
      return ValidationResult::Block(fmt::format(
          "Command contains write redirection {} which is not allowed in read-only mode",
          base::Quote(redirection)));
    }
  }
  if (word == "git" && !GitSubcommandIsReadOnly(command)) {
    return ValidationResult::Block(
        fmt::format("Git subcommand {} modifies repository state and is not allowed in read-only mode",
                    base::Quote(detail::GitSubcommand(command))));
  }
  return ValidationResult::Allow();
}

// Read-only mode can block, workspace-write can only warn, and the other modes pass here and are
// left to the later checks in ValidateCommand.
ValidationResult ValidateMode(std::string_view command, PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ModeReadOnly:
      return ValidateReadOnly(command);
    case PermissionMode::ModeWorkspaceWrite: {
      std::string word = detail::ExtractFirstCommand(command);
      // Both conditions are needed for the warning: `rm /etc/hosts` gets it, while `ls /etc/` does
      // not because ls is in neither table.
      if (In(kWriteCommands, word) || In(kStateModifyingCommands, word)) {
        for (const char* path : kSystemPaths) {
          if (Contains(command, path)) {
            return ValidationResult::Warn(
                "Command targets a system path outside the workspace — requires elevated permission");
          }
        }
      }
      return ValidationResult::Allow();
    }
    default:
      return ValidationResult::Allow();
  }
}

// Needed because sed is in neither write table, so ValidateReadOnly lets `sed -i s/a/b/ f`
// through. The substring " -i" also covers a form with a suffix, such as `-i.bak`.
ValidationResult ValidateSed(std::string_view command, PermissionMode mode) {
  if (mode == PermissionMode::ModeReadOnly && detail::ExtractFirstCommand(command) == "sed" &&
      Contains(command, " -i")) {
    return ValidationResult::Block("sed -i (in-place editing) is not allowed in read-only mode");
  }
  return ValidationResult::Allow();
}

// Goes from whole-line patterns to the command word and then to the rm flags. `rm -rf build`
// matches no pattern and is not in the table, so the last test gives the warning.
ValidationResult CheckDestructive(std::string_view command) {
  for (const DestructivePattern& p : kDestructivePatterns) {
    if (Contains(command, p.pattern)) {
      return ValidationResult::Warn(fmt::format("Destructive command detected: {}", p.warning));
    }
  }
  std::string word = detail::ExtractFirstCommand(command);
  if (In(kAlwaysDestructiveCommands, word)) {
    return ValidationResult::Warn(
        fmt::format("Command {} is inherently destructive and may cause data loss", base::Quote(word)));
  }
  if (detail::RmHasRecursiveForce(command)) {
    return ValidationResult::Warn("Recursive forced deletion detected — verify the target path is correct");
  }
  return ValidationResult::Allow();
}

ValidationResult ValidatePaths(std::string_view command, std::string_view workspace) {
  // The test for an empty workspace must stay: an empty string is found in every text, so without
  // it an empty workspace would silence the warning. With workspace /w, `cat /w/a/../x` passes
  // because the line mentions /w; the path itself is not resolved.
  if (Contains(command, "../") && (workspace.empty() || !Contains(command, workspace))) {
    return ValidationResult::Warn(
        "Command contains directory traversal pattern '../' — verify the target path resolves within the "
        "workspace");
  }
  if (Contains(command, "~/") || Contains(command, "$HOME")) {
    return ValidationResult::Warn("Command references home directory — verify it stays within the workspace scope");
  }
  return ValidationResult::Allow();
}

}  // namespace

namespace detail {

// Expects the text right after '='. For `'a b' make x` the closing quote is at 4, the scan moves
// to 5, skips the blank and returns 6, where `make` starts. The result is -1 when nothing follows
// the value.
long FindEndOfValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return -1;
  char c = text[i];
  if (c == '"' || c == '\'') {
    // Starting one past the opening quote keeps text[j - 1] in range. A quote after a backslash
    // does not close the value, so `"q \" r"` is one value.
    size_t j = i + 1;
    while (j < text.size() && !(text[j] == c && text[j - 1] != '\\')) ++j;
    // An unclosed quote takes the rest of the text, which ends in -1 below.
    i = j < text.size() ? j + 1 : text.size();
  } else {
    while (i < text.size() && !IsBlank(text[i])) ++i;
  }
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return -1;
  return static_cast<long>(i);
}

// Drops one assignment per turn. For `FOO=1 BAR='a b' make x` the first turn removes 3 + 1 + 2 = 6
// characters and the second 3 + 1 + 6 = 10, leaving `make x`, which has no '=' and ends the loop.
std::string ExtractFirstCommand(std::string_view command) {
  std::string_view rest = TrimSpace(command);
  for (;;) {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    size_t eq = rest.find('=');
    // The text before '=' must be a plain name. In `ls --color=auto` it is "ls --color", whose
    // blank and dashes end the loop, so ls is the command; `=x ls` stops on index 0 and gives
    // "=x".
    if (eq == std::string_view::npos || eq == 0 || !IsName(rest.substr(0, eq))) break;
    long end = FindEndOfValue(rest.substr(eq + 1));
    // The value reached the end of the line, so there are only assignments, as in `A=1 B=2`, and
    // no command word.
    if (end < 0) return "";
    rest.remove_prefix(eq + 1 + static_cast<size_t>(end));
  }
  std::vector<std::string_view> fields = Fields(rest);
  return fields.empty() ? std::string() : std::string(fields.front());
}

// In `sudo -u bob -E -- rm -rf x`, -u skips bob as well, -E skips only itself, and -- makes the
// next word the start of the command, giving `rm -rf x`. Options alone, as in `sudo -i`, give "".
std::string ExtractSudoInner(std::string_view command) {
  std::vector<std::string_view> fields = Fields(command);
  size_t i = 0;
  while (i < fields.size() && fields[i] != "sudo") ++i;
  if (i == fields.size()) return "";
  std::string_view taken;
  for (++i; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f == "--") {
      if (i + 1 < fields.size()) taken = fields[i + 1];
      break;
    }
    if (f.front() != '-') {
      taken = f;
      break;
    }
    // If the flag is the last word, the index passes the end and the loop stops with nothing
    // taken.
    if (In(kSudoValueFlags, f)) ++i;
  }
  if (taken.empty()) return "";
  return std::string(command.substr(command.find(taken)));
}

// In `git -C repo -c k=v --no-pager push origin`, -C and -c each skip their value and --no-pager
// only itself, so the answer is push.
std::string GitSubcommand(std::string_view command) {
  std::vector<std::string_view> fields = Fields(command);
  size_t i = 0;
  while (i < fields.size() && fields[i] != "git") ++i;
  if (i == fields.size()) return "";
  for (++i; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.front() != '-') return std::string(f);
    if (In(kGitValueFlags, f)) ++i;
  }
  return "";
}

// The flags are gathered over the whole line and joined at the end, so `-rf`, `-r -f` and the two
// long options count the same, while `rm -r build` lacks force and gives false.
bool RmHasRecursiveForce(std::string_view command) {
  bool rm = false, recursive = false, force = false;
  for (std::string_view f : Fields(command)) {
    if (f == "rm") {
      rm = true;
    } else if (f == "--recursive") {
      recursive = true;
    } else if (f == "--force") {
      force = true;
    } else if (f.size() >= 2 && f[0] == '-' && f[1] != '-') {
      // Words with two dashes never get here, so the letters of a long option such as
      // --preserve-root are not taken for r or f.
      for (char c : f.substr(1)) {
        if (c == 'r' || c == 'R') recursive = true;
        if (c == 'f') force = true;
      }
    }
  }
  return rm && recursive && force;
}

}  // namespace detail

// The order of the lookups decides for words in several tables: rm and shred are also write
// commands and must be caught as destructive first. Only the outer word counts, so `sudo ls` is
// system administration, not read-only.
CommandIntent ClassifyCommand(std::string_view command) {
  std::string word = detail::ExtractFirstCommand(command);
  if (word.empty()) return CommandIntent::kUnknown;
  if (In(kReadOnlyCommands, word)) {
    return word == "sed" && Contains(command, " -i") ? CommandIntent::kWrite : CommandIntent::kReadOnly;
  }
  if (In(kAlwaysDestructiveCommands, word) || word == "rm") return CommandIntent::kDestructive;
  if (In(kWriteCommands, word)) return CommandIntent::kWrite;
  if (In(kNetworkCommands, word)) return CommandIntent::kNetwork;
  if (In(kProcessCommands, word)) return CommandIntent::kProcessManagement;
  if (In(kPackageCommands, word)) return CommandIntent::kPackageManagement;
  if (In(kSystemAdminCommands, word)) return CommandIntent::kSystemAdmin;
  if (word == "git") return GitSubcommandIsReadOnly(command) ? CommandIntent::kReadOnly : CommandIntent::kWrite;
  return CommandIntent::kUnknown;
}

// The guard must come first, since `ls ~/.ssh` would otherwise get only the home directory warning
// instead of a block. A warning ends the chain just as a block does, so one line never yields two
// findings.
ValidationResult ValidateCommand(std::string_view command, PermissionMode mode, std::string_view workspace) {
  ValidationResult r = ValidateCommandSafety(command);
  if (r.kind != ValidationKind::kAllow) return r;
  r = ValidateMode(command, mode);
  if (r.kind != ValidationKind::kAllow) return r;
  r = ValidateSed(command, mode);
  if (r.kind != ValidationKind::kAllow) return r;
  r = CheckDestructive(command);
  if (r.kind != ValidationKind::kAllow) return r;
  return ValidatePaths(command, workspace);
}

}  // namespace velmar::tools
