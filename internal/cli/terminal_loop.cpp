#include "cli/terminal_loop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "egressguard/egress_report.h"
#include "runtime/compaction.h"
#include "runtime/compaction_summary.h"
#include "runtime/policy.h"
#include "runtime/session.h"
#include "runtime/tenant.h"

namespace velmar::cli {
namespace {

// The user's terminal may send any Unicode white space.
using base::TrimSpace;

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Reads lines of at most kMaxInputLineBytes from a stdio stream, so a
// terminal, a pipe and an in-memory stream behave alike.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) { line_.reserve(64 * 1024); }

  // The next line without its line feed (and a carriage return before it);
  // nullopt at the end of input.
  base::Result<std::optional<std::string>> Next() {
    line_.clear();
    bool any = false;
    for (;;) {
      int c = getc_unlocked(in_);
      if (c == EOF) {
        if (std::ferror(in_)) {
          return base::Error::Wrap("cli: stdin", base::Error::New(std::strerror(errno)));
        }
        if (!any) return std::optional<std::string>{};
        break;
      }
      any = true;
      if (c == '\n') break;
      if (line_.size() >= kMaxInputLineBytes) {
        return base::Error::Wrap(
            "cli: stdin", base::Error::New(fmt::format("line longer than {} bytes", kMaxInputLineBytes)));
      }
      line_.push_back(static_cast<char>(c));
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return std::optional<std::string>(line_);
  }

 private:
  std::FILE* in_;
  std::string line_;
};

constexpr const char* kRefusalHint =
    "hint: the conversation holds text the egress guard will not send. /compact folds the whole conversation "
    "into a summary, which leaves that text behind; or start a new session.\n";

// The whole history, its recent tail included, as one continuation message:
// the way out after the guard refused a turn, whatever the size.
runtime::CompactionResult CompactWholeHistory(const std::vector<runtime::Message>& messages) {
  runtime::CompactionResult result;
  const size_t prefix = !messages.empty() && runtime::IsContinuationMessage(messages[0]) ? 1 : 0;
  if (messages.size() == prefix) {
    result.messages = messages;
    return result;
  }
  std::string summary = runtime::SummarizeMessages(std::span<const runtime::Message>(messages).subspan(prefix));
  if (prefix == 1) {
    if (auto existing = runtime::detail::ExtractExistingSummary(messages[0])) {
      summary = runtime::detail::MergeSummaries(*existing, summary);
    }
  }
  runtime::Message continuation;
  continuation.role = std::string(runtime::kRoleSystem);
  continuation.content.push_back(
      runtime::ContentBlock::TextBlock(runtime::detail::BuildContinuation(summary, /*preserved_tail=*/false)));
  result.messages.push_back(std::move(continuation));
  result.summary = std::move(summary);
  result.removed_count = static_cast<int64_t>(messages.size() - prefix);
  return result;
}

bool IsCommandChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::vector<std::string> BulletsOrNone(const memory::File& file) {
  base::Result<std::vector<std::string>> bullets = file.Bullets();
  if (!bullets.ok()) return {};
  return std::move(*bullets);
}

// Everything a slash command may touch.
struct Loop {
  std::FILE* out;
  std::FILE* err;
  std::shared_ptr<runtime::Runtime> runtime;
  memory::Context memory;
  bool refused = false;  // the egress guard refused the last turn

  void Flush() {
    std::fflush(out);
    std::fflush(err);
  }

  void PrintHelp() {
    std::fputs(
        "commands:\n"
        "  /exit              — quit\n"
        "  /help              — this message\n"
        "  /compact           — summarise older messages, preserve the recent tail\n"
        "  /memory            — show current user + project memory\n"
        "  /remember <text>   — append <text> to project memory (.velmar/MEMORY.md)\n"
        "  /remember-user <text> — append <text> to user memory (~/.velmar/USER.md)\n",
        out);
  }

  void HandleMemoryShow() {
    std::vector<std::string> user = BulletsOrNone(memory.user);
    std::vector<std::string> project = BulletsOrNone(memory.project);
    if (user.empty() && project.empty()) {
      fmt::print(out, "memory: empty (user={}, project={})\n", memory.user.path, memory.project.path);
      return;
    }
    std::fputs("memory:\n", out);
    auto show = [&](std::string_view label, const memory::File& file, const std::vector<std::string>& bullets) {
      if (bullets.empty()) return;
      fmt::print(out, "  [{}] {} — {} bullet(s)\n", label, file.path, bullets.size());
      for (const std::string& b : bullets) fmt::print(out, "    - {}\n", b);
    };
    show("user", memory.user, user);
    show("project", memory.project, project);
    std::fputs("note: memory is injected into the system prompt on session start. restart to apply new bullets.\n",
               out);
  }

  void HandleRemember(const memory::File& file, const std::string& text) {
    if (text.empty()) {
      std::fputs("usage: /remember <text>  (or /remember-user <text>)\n", out);
      return;
    }
    if (base::Error e = file.Append(text)) {
      fmt::print(err, "remember: {}\n", e.Message());
      return;
    }
    fmt::print(out, "remembered in {}: {}\n", file.path, text);
  }

  void HandleCompact() {
    std::shared_ptr<runtime::Session> session = runtime ? runtime->Session() : nullptr;
    if (!session) {
      std::fputs("compact: no session wired — nothing to compact.\n", out);
      return;
    }
    std::vector<runtime::Message> messages = session->Messages();
    const int64_t before_count = static_cast<int64_t>(messages.size());
    const int64_t before_tokens = runtime::EstimateSessionTokens(messages);
    runtime::CompactionConfig config;
    config.preserve_recent = runtime::kDefaultCompactionPreserveRecent;
    config.max_estimated_tokens = runtime::kDefaultCompactionMaxEstimatedTokens;
    runtime::CompactionResult result =
        refused ? CompactWholeHistory(messages) : runtime::Compact(messages, config);
    if (result.removed_count == 0) {
      fmt::print(out, "compact: skipped ({} messages, ~{} tokens — below threshold: preserve={}, max={})\n",
                 before_count, before_tokens, config.preserve_recent, config.max_estimated_tokens);
      return;
    }
    const int64_t after_count = static_cast<int64_t>(result.messages.size());
    const int64_t after_tokens = runtime::EstimateSessionTokens(result.messages);
    const int64_t removed = result.removed_count;
    if (base::Error e = session->ApplyCompaction(result)) {
      fmt::print(err, "compact: apply failed: {}\n", e.Message());
      return;
    }
    fmt::print(out, "compact: {} → {} messages, ~{} → ~{} tokens (removed {}{})\n", before_count, after_count,
               before_tokens, after_tokens, removed, refused ? ", the whole conversation" : "");
    refused = false;
  }

  // True when the loop is to end.
  bool HandleSlash(const std::string& line) {
    SlashCommand cmd = SplitSlashCommand(line);
    if (cmd.word == "/exit" || cmd.word == "/quit") {
      std::fputs("bye.\n", out);
      return true;
    }
    if (cmd.word == "/help") {
      PrintHelp();
    } else if (cmd.word == "/memory") {
      HandleMemoryShow();
    } else if (cmd.word == "/compact") {
      HandleCompact();
    } else if (cmd.word == "/remember") {
      HandleRemember(memory.project, cmd.rest);
    } else if (cmd.word == "/remember-user") {
      HandleRemember(memory.user, cmd.rest);
    } else {
      fmt::print(out, "unknown command: {} (try /help)\n", line);
    }
    return false;
  }
};

base::Error ReadLoop(const base::Context& ctx, Loop& loop, std::FILE* in) {
  const bool prompt = IsTerminal(in);
  LineReader reader(in);
  while (!ctx.Done()) {
    if (prompt) {
      std::fputs("you > ", loop.out);
      std::fflush(loop.out);
    }
    std::optional<std::string> next = VELMAR_TRY(reader.Next());
    if (!next.has_value()) {
      std::fputs("\n", loop.out);
      return {};
    }
    const std::string line(TrimSpace(*next));
    if (line.empty()) continue;
    if (IsSlashCommand(line)) {
      const bool done = loop.HandleSlash(line);
      loop.Flush();
      if (done) return {};
      continue;
    }
    base::Result<runtime::TurnSummary> turn = loop.runtime->RunTurn(ctx, line);
    RenderSummary(loop.out, turn.has_value() ? &*turn : nullptr);
    if (!turn.ok()) {
      std::fflush(loop.out);
      fmt::print(loop.err, "error: {}\n", EscapeControls(turn.error().Message()));
      if (base::Is(turn.error(), egressguard::kErrEgressBlocked)) {
        loop.refused = true;
        std::fputs(kRefusalHint, loop.err);
      }
      loop.Flush();
      if (ctx.Done()) return {};
      continue;
    }
    loop.refused = false;
    if (ctx.Done()) {
      std::fputs("\n", loop.out);
      return {};
    }
    loop.Flush();
  }
  return {};
}

}  // namespace

bool IsSlashCommand(std::string_view line) {
  if (line.size() < 2 || line.front() != '/') return false;
  std::string_view word = line.substr(1);
  word = word.substr(0, word.find_first_of(" \t"));
  if (word.empty()) return false;
  for (char c : word) {
    if (!IsCommandChar(c)) return false;
  }
  return true;
}

SlashCommand SplitSlashCommand(std::string_view line) {
  size_t cut = line.find_first_of(" \t");
  if (cut == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, cut)), std::string(TrimSpace(line.substr(cut + 1)))};
}

memory::Context MemoryContextFromConfig(const Config& config) {
  base::Result<runtime::TenantContext> tenant = runtime::ResolveTenant(config.workspace, config.home_dir);
  if (!tenant.ok()) return memory::NewContext();
  return memory::NewContextFor(*tenant);
}

void RenderSummary(std::FILE* out, const runtime::TurnSummary* summary) {
  if (!summary) return;
  for (const runtime::Message& m : summary->assistant_messages) {
    for (const runtime::ContentBlock& b : m.content) {
      if (b.type == runtime::kBlockText) {
        if (!IsBlank(b.text)) fmt::print(out, "velmar > {}\n", EscapeControls(b.text));
      } else if (b.type == runtime::kBlockToolUse) {
        fmt::print(out, "  [tool] {} {}\n", EscapeControls(b.name), EscapeControls(SingleLine(b.input, 100)));
      }
    }
  }
  for (const runtime::ToolCallRecord& call : summary->tool_calls) {
    fmt::print(out, "  [{}] {}\n", call.is_error ? "error" : "result", EscapeControls(SingleLine(call.output, 400)));
  }
  if (!summary->stop_reason.empty() && summary->stop_reason != "end_turn") {
    fmt::print(out, "  (stop: {}, iters: {}, in: {} tok, out: {} tok)\n", EscapeControls(summary->stop_reason),
               summary->iterations, summary->usage.input_tokens, summary->usage.output_tokens);
  }
}

std::string SingleLine(std::string_view text, size_t limit) {
  std::string_view trimmed = TrimSpace(text);
  std::string joined;
  joined.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\n') {
      joined += " ⏎ ";
    } else {
      joined.push_back(c);
    }
  }
  if (joined.size() <= limit) return joined;
  // Cutting at a byte count must not split a character (Korean output).
  std::string cut(base::TruncateBytes(joined, limit));
  cut += " …";
  return cut;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (r.rune == base::kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", byte);  // an invalid byte
    } else if (r.rune == '\n' || r.rune == '\t' || (r.rune >= 0x20 && r.rune < 0x7f) || r.rune > 0x9f) {
      out.append(text, i, r.size);
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune < 0x80) {
      out += fmt::format("\\x{:02x}", byte);  // C0 controls and DEL
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.rune));  // C1 controls
    }
    i += r.size;
  }
  return out;
}

bool IsTerminal(std::FILE* in) {
  if (!in) return false;
  int fd = fileno(in);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

base::Error Run(const base::Context& ctx, const Config& config) {
  std::FILE* in = config.stdin ? config.stdin : stdin;
  std::FILE* out = config.stdout ? config.stdout : stdout;
  std::FILE* err = config.stderr ? config.stderr : stderr;
  Config wiring = config;
  wiring.stderr = err;

  BuiltRuntime built = VELMAR_TRY(BuildRuntime(ctx, wiring));
  BuildResult& result = built.result;
  std::shared_ptr<runtime::Session> session = result.runtime->Session();

  fmt::print(out, "velmar — Phase 2b REPL (session {}, mode {})\n", session ? session->ID() : "",
             runtime::String(result.mode));
  if (result.mcp_registry) {
    const size_t servers = result.mcp_registry->ServerList().size();
    if (servers > 0) {
      fmt::print(out, "mcp: {} server(s) connected, {} tool(s) registered\n", servers,
                 result.mcp_registry->ToolList().size());
    }
  }
  if (result.hooks_config && result.hooks_runner && result.hooks_runner->Enabled()) {
    fmt::print(out, "hooks: {} pre + {} post loaded from {}\n", result.hooks_runner->PreCount(),
               result.hooks_runner->PostCount(), result.hooks_path);
  }
  std::fputs("type /exit to quit, /help for commands\n\n", out);
  std::fflush(out);

  Loop loop{out, err, result.runtime, MemoryContextFromConfig(config)};
  base::Error loop_err = ReadLoop(ctx, loop, in);
  std::fflush(out);

  if (session) {
    if (base::Error e = session->Close()) fmt::print(err, "warning: closing session: {}\n", e.Message());
  }
  if (built.cleanup) built.cleanup();
  std::fflush(err);
  return loop_err;
}

}  // namespace velmar::cli
