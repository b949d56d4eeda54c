/*
 * Reads, edits and reverts the instruction files of agents for three tools. A handler checks its
 * options, decodes the input, and, for the two writing tools, checks the caller's role before it
 * loads the target and touches files. An update saves the previous text to the history before
 * writing the new one, and a revert picks a backup from that history by version. A file is known
 * by its index: it must mean the same in kInstructionInputNames and in kInstructionFiles, whose
 * member pointer selects the text in an InstructionSet.
 */
#include "tools/self/instruction_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/character_class.h"
#include "agents/instructions/instructions.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "tools/self/instruction_history.h"

namespace velmar::tools {

namespace {

// The five input names, in the order of the instruction files.
constexpr std::array<std::string_view, 5> kInstructionInputNames = {"agents", "workflow", "soul", "heartbeat",
                                                                    "tools"};

// The match is exact and case-sensitive: "agents" gives 0, "AGENTS.md" gives nothing.
std::optional<size_t> InstructionFileIndex(std::string_view name) {
  for (size_t i = 0; i < kInstructionInputNames.size(); ++i) {
    if (kInstructionInputNames[i] == name) return i;
  }
  return std::nullopt;
}

// "AGENTS" for AGENTS.md: the backups' name prefix.
std::string InstructionBackupStem(size_t index) {
  // Must cut the name just as InstructionBackupName does; if the two differed, a revert would not
  // find the backups an update wrote.
  std::string_view file = instructions::kInstructionFiles[index].name;
  return std::string(file.substr(0, file.size() - 3));
}

// A loaded record with the mode to use for its files. The mode is filled even when the record's
// own is empty.
struct InstructionTarget {
  agents::Agent agent;
  instructions::Mode mode;
};

InstructionTarget InstructionTargetOf(agents::Agent agent) {
  // Built before the return because agent is moved from there. The record's instructions_mode
  // itself stays empty.
  instructions::Mode mode{agent.instructions_mode.empty() ? instructions::kModeManaged.text : agent.instructions_mode};
  return {std::move(agent), std::move(mode)};
}

// The start every tool shares; the error names the tool.
base::Error CheckInstructionCollaborators(const InstructionToolOptions& options, std::string_view tool) {
  if (options.workspace.empty()) return base::Error::New(fmt::format("{}: workspace not configured", tool));
  // The handlers use options.store without another test, so this check has to come first in them.
  if (options.store == nullptr) return base::Error::New(fmt::format("{}: store not initialised", tool));
  return {};
}

// Editing another agent's files: only the CEO and executives may.
base::Error CheckInstructionPermission(const InstructionToolOptions& options, const std::string& target_id,
                                       std::string_view tool, std::string_view refusal) {
  // An agent may edit its own files whatever its class, and its record is not loaded for that.
  if (target_id == options.caller_id) return {};
  // The role comes from the stored record of caller_id, not from anything in the call's input.
  agents::Agent caller =
      VELMAR_TRY_WRAP(options.store->Load(options.caller_id), fmt::format("{}: load caller", tool));
  if (caller.class_id == "ceo" || classes::IsExecutive(caller.class_id)) return {};
  // The update refusal ends in an open bracket that the quoted class and ")" complete; the revert
  // refusal is already a whole sentence.
  if (tool == "update_instructions") return base::Error::New(fmt::format("{}{})", refusal, base::Quote(caller.class_id)));
  return base::Error::New(std::string(refusal));
}

// Counts newlines plus one, so an empty text has 1 line and "a\n" has 2.
size_t InstructionLineCount(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

std::string InstructionDiffSummary(std::string_view before, std::string_view after) {
  if (before == after) return "(변경 없음)";
  size_t lines_before = InstructionLineCount(before);
  size_t lines_after = InstructionLineCount(after);
  // The counts are unsigned, so the smaller is taken from the larger and the sign is written
  // apart: 5 to 3 lines gives "-2", 3 to 5 gives "+2", and an equal count "+0".
  const bool fell = lines_after < lines_before;
  size_t delta = fell ? lines_before - lines_after : lines_after - lines_before;
  return fmt::format("라인: {} → {} ({}{}), 글자: {} → {}", lines_before, lines_after, fell ? "-" : "+", delta,
                     before.size(), after.size());
}

// Go's strconv.Atoi: an optional sign, then decimal digits, in range.
std::optional<int64_t> ParseInstructionLineNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Eighteen digits stay below the int64_t maximum of about 9.2 * 10^18, so the loop cannot
  // overflow. Leading zeros count towards the eighteen.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The lines a remove_lines call names, kept as ranges: "1-999999999" costs
// one entry, not a billion.
base::Result<std::vector<std::pair<int64_t, int64_t>>> ParseInstructionLineSpec(std::string_view spec) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  size_t start = 0;
  // With <= the empty part after a trailing comma is visited as well; start then becomes size + 1
  // and the loop ends.
  while (start <= spec.size()) {
    // find gives npos when no comma is left, and min turns that into the end of the text.
    size_t end = std::min(spec.find(',', start), spec.size());
    std::string_view part = base::TrimSpace(spec.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      std::optional<int64_t> n = ParseInstructionLineNumber(part);
      // Lines are counted from 1, so 0 is refused; "+3" is accepted as 3.
      if (!n || *n < 1) return base::Error::New("invalid line " + base::Quote(part));
      ranges.emplace_back(*n, *n);
      continue;
    }
    // The first dash splits the part: "3 - 5" gives 3 to 5. In "-3" the left side is empty, so it
    // is refused as a range and not read as a negative line.
    std::optional<int64_t> a = ParseInstructionLineNumber(base::TrimSpace(part.substr(0, dash)));
    std::optional<int64_t> b = ParseInstructionLineNumber(base::TrimSpace(part.substr(dash + 1)));
    // Both ends are included, so "4-4" is one line; a falling range such as "5-3" is an error and
    // is not swapped.
    if (!a || !b || *a < 1 || *b < *a) return base::Error::New("invalid range " + base::Quote(part));
    ranges.emplace_back(*a, *b);
  }
  // A spec such as " , " is not empty but names no line; it fails instead of passing as an edit
  // that changes nothing.
  if (ranges.empty()) return base::Error::New("empty line spec");
  return ranges;
}

base::Result<std::string> RemoveInstructionLines(std::string_view text, std::string_view spec) {
  // Returns before the spec is parsed, so an empty text gives no error even for a malformed spec.
  if (text.empty()) return std::string();
  std::vector<std::pair<int64_t, int64_t>> ranges = VELMAR_TRY(ParseInstructionLineSpec(spec));
  // Overlapping ranges do no harm, and a range past the last line simply matches nothing.
  auto named = [&ranges](int64_t line) {
    return std::any_of(ranges.begin(), ranges.end(), [line](const auto& r) { return line >= r.first && line <= r.second; });
  };
  std::string out;
  bool first = true;
  int64_t line_number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    ++line_number;
    if (!named(line_number)) {
      // The separator goes before a kept line, never after one. The flag is needed because out may
      // still be empty after a kept blank line: "\nb" with both lines kept would lose its newline
      // if out.empty() were tested.
      if (!first) out.push_back('\n');
      out.append(text.substr(start, end - start));
      first = false;
    }
    start = end + 1;
  }
  return out;
}

int64_t InstructionBackupUnix(const InstructionToolOptions& options) {
  // A now_unix set in the options replaces the system clock, which makes the backup names
  // predictable.
  return options.now_unix ? options.now_unix() : static_cast<int64_t>(std::time(nullptr));
}

std::string InstructionBackupTime(const InstructionToolOptions& options) {
  return InstructionBackupVersion(InstructionBackupUnix(options));
}

std::string InstructionAnswer(base::JsonWriter& w) { return base::EscapeHTMLInJSON(w.str()); }

base::Result<std::string> RunReadInstructions(const InstructionToolOptions& options, ToolCall& call) {
  VELMAR_RETURN_IF_ERROR(CheckInstructionCollaborators(options, "read_instructions"));
  std::string agent_id;
  std::string file;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("agent_id", &agent_id).String("file", &file).Decoded());
  // Reading another agent's texts needs no special role: of the three handlers, only the two that
  // write call CheckInstructionPermission.
  const std::string target_id = agent_id.empty() ? options.caller_id : agent_id;
  agents::Agent agent = VELMAR_TRY_WRAP(options.store->Load(target_id),
                                        fmt::format("read_instructions: load {}", base::Quote(target_id)));
  // An agent without a mode is read through the managed one. No files are adopted and no mode is
  // stored here, so a read changes nothing.
  InstructionTarget target = InstructionTargetOf(std::move(agent));
  instructions::InstructionSet set =
      VELMAR_TRY_WRAP(instructions::NewManager(options.workspace)
                          .Read(target.agent.id, target.mode, target.agent.instructions_root),
                      "read_instructions: read");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id").String(target.agent.id);
  if (!file.empty()) {
    std::optional<size_t> index = InstructionFileIndex(file);
    if (!index) return base::Error::New("read_instructions: invalid file " + base::Quote(file));
    // The table holds a pointer to member, so the index picks the text without a switch over the
    // five names.
    w.Key("body").String(set.*instructions::kInstructionFiles[*index].field);
    w.Key("file").String(file);
  } else {
    w.Key("files").BeginObject();
    // Alphabetical, unlike kInstructionInputNames, so that the keys come out sorted. The index is
    // used unchecked because the five literals are all in that array; a name added here must be
    // added there too.
    for (std::string_view name : {"agents", "heartbeat", "soul", "tools", "workflow"}) {
      w.Key(name).String(set.*instructions::kInstructionFiles[*InstructionFileIndex(name)].field);
    }
    w.EndObject();
  }
  w.EndObject();
  return InstructionAnswer(w);
}

// Left open at the end on purpose: CheckInstructionPermission adds the quoted class and the
// closing bracket.
constexpr std::string_view kUpdateInstructionsRefusal =
    "update_instructions: permission denied — only CEO or C-level executives can edit other agents' instructions "
    "(caller role: ";

base::Result<std::string> RunUpdateInstructions(const InstructionToolOptions& options, ToolCall& call) {
  VELMAR_RETURN_IF_ERROR(CheckInstructionCollaborators(options, "update_instructions"));
  std::string agent_id, file, mode, body, find, replace, lines;
  bool confirm_overwrite = false;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("agent_id", &agent_id)
                             .String("file", &file)
                             .String("mode", &mode)
                             .String("body", &body)
                             .Bool("confirm_overwrite", &confirm_overwrite)
                             .String("find", &find)
                             .String("replace", &replace)
                             .String("lines", &lines)
                             .Decoded());
  // The checks from here to the permission test need only the input and the options, so a
  // malformed call fails before a record or file is touched.
  if (file.empty()) return base::Error::New("update_instructions: file is required");
  std::optional<size_t> index = InstructionFileIndex(file);
  if (!index) return base::Error::New("update_instructions: invalid file " + base::Quote(file));
  // Trimmed before the comparison, so " patch " works and a blank mode means append. The file name
  // is not trimmed.
  mode = std::string(base::TrimSpace(mode));
  if (mode.empty()) mode = "append";
  if (mode != "append" && mode != "overwrite" && mode != "patch" && mode != "remove_lines") {
    return base::Error::New("update_instructions: invalid mode " + base::Quote(mode) +
                            " (allowed: append/overwrite/patch/remove_lines)");
  }
  // An overwrite discards the whole text, so the mode alone is not enough and the flag must be
  // given as well.
  if (mode == "overwrite" && !confirm_overwrite) {
    return base::Error::New(
        "update_instructions: mode='overwrite' 는 위험합니다 — confirm_overwrite=true 도 같이 박으세요. 또는 "
        "mode='append' / 'patch' / 'remove_lines' 사용");
  }
  // A forgotten body therefore cannot blank a file by way of overwrite.
  if ((mode == "append" || mode == "overwrite") && body.empty()) {
    return base::Error::New("update_instructions: append/overwrite 모드는 body 가 필요합니다");
  }
  // An empty find would match at position 0 and put the replacement at the front. An empty replace
  // is allowed and deletes the match.
  if (mode == "patch" && find.empty()) return base::Error::New("update_instructions: patch 모드는 find 가 필요합니다");
  if (mode == "remove_lines" && lines.empty()) {
    return base::Error::New("update_instructions: remove_lines 모드는 lines 가 필요합니다 (예: '3-5' 또는 '3,5,8')");
  }

  const std::string target_id = agent_id.empty() ? options.caller_id : agent_id;
  // Decided from target_id alone, so a refused caller gets its answer before the target's record
  // is loaded.
  VELMAR_RETURN_IF_ERROR(
      CheckInstructionPermission(options, target_id, "update_instructions", kUpdateInstructionsRefusal));
  agents::Agent agent = VELMAR_TRY_WRAP(options.store->Load(target_id),
                                        fmt::format("update_instructions: load target {}", base::Quote(target_id)));
  // Taken now because agent is moved away below, and needed again after the write to decide
  // whether to store the mode.
  const bool mode_unset = agent.instructions_mode.empty();
  // Without a mode the agent runs with its stored prompt: its files are made
  // from that prompt first, so storing the mode below keeps it.
  if (mode_unset) {
    VELMAR_RETURN_IF_ERROR_WRAP(AdoptLegacyInstructions(options.workspace, agent, InstructionBackupUnix(options)),
                                "update_instructions: adopt files");
  }
  InstructionTarget target = InstructionTargetOf(std::move(agent));
  const instructions::Manager manager = instructions::NewManager(options.workspace);
  // Runs after the adoption, so for an agent that had no mode it sees the files just created from
  // the stored prompt.
  instructions::InstructionSet existing =
      VELMAR_TRY_WRAP(manager.Read(target.agent.id, target.mode, target.agent.instructions_root),
                      "update_instructions: read existing");
  std::string instructions::InstructionSet::*field = instructions::kInstructionFiles[*index].field;
  // A copy from before the edit; the backup, the diff and prev_size all use it.
  const std::string previous = existing.*field;

  std::string next;
  if (mode == "append") {
    // A blank line separates old and new: "A" plus "B" gives "A\n\nB". An empty file takes the
    // body alone, without leading blank lines.
    next = previous.empty() ? body : previous + "\n\n" + body;
  } else if (mode == "overwrite") {
    next = body;
  } else if (mode == "patch") {
    // An exact match, and only the first occurrence is replaced. A find text that is absent ends
    // the call before any backup or write.
    size_t at = previous.find(find);
    if (at == std::string::npos) {
      return base::Error::New(
          fmt::format("update_instructions: patch — find 문자열 {} 가 {} 안에 없습니다", base::Quote(find), file));
    }
    next = previous;
    next.replace(at, find.size(), replace);
  } else {
    // Line numbers refer to the text as read just now, before anything is removed.
    next = VELMAR_TRY_WRAP(RemoveInstructionLines(previous, lines), "update_instructions: remove_lines");
  }

  // The backup has to come before the write, since afterwards the old text survives only in
  // memory. An empty text is not backed up.
  if (!previous.empty()) {
    std::string name = InstructionBackupName(*index, InstructionBackupTime(options));
    if (base::Error err = WriteInstructionBackup(options.workspace, target.agent.id, name, previous)) {
      // A failed backup is only logged and the edit goes on, whereas a failed backup during
      // adoption stops the call.
      std::fprintf(stderr, "update_instructions: history backup failed: %s\n", err.Message().c_str());
    }
  }
  // Only the edited field is filled in; the four other texts read above are not passed back to
  // Write.
  instructions::InstructionSet update;
  update.*field = next;
  VELMAR_RETURN_IF_ERROR_WRAP(manager.Write(target.agent.id, target.mode, target.agent.instructions_root, update),
                              "update_instructions: write");
  // Stored last. If an earlier step fails, the record still has no mode, so the agent keeps
  // running with its stored prompt, and the next update goes through the adoption again, which
  // keeps files already there.
  if (mode_unset) {
    agents::UpdatePatch patch;
    patch.instructions_mode = target.mode.text;
    VELMAR_RETURN_IF_ERROR_WRAP(options.store->ApplyPatch(target.agent.id, patch).error(),
                                "update_instructions: persist mode");
  }

  base::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id").String(target.agent.id);
  w.Key("diff").String(InstructionDiffSummary(previous, next));
  w.Key("file").String(file);
  // The kind of edit, such as append, with the default filled in; not the agent's instructions
  // mode.
  w.Key("mode").String(mode);
  // Sizes are in bytes, so a Hangul syllable in UTF-8 counts as three.
  w.Key("new_size").Int(static_cast<int64_t>(next.size()));
  w.Key("prev_size").Int(static_cast<int64_t>(previous.size()));
  w.Key("status").String("ok");
  w.EndObject();
  return InstructionAnswer(w);
}

// A history file with the version cut out of its name. The version is what callers pass back to
// choose a backup, the name is what is opened.
struct InstructionBackup {
  std::string name;
  std::string version;
};

base::Result<std::string> RunRevertInstructions(const InstructionToolOptions& options, ToolCall& call) {
  VELMAR_RETURN_IF_ERROR(CheckInstructionCollaborators(options, "revert_instructions"));
  std::string agent_id, file, version;
  bool list = false;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("agent_id", &agent_id)
                             .String("file", &file)
                             .String("version", &version)
                             .Bool("list", &list)
                             .Decoded());
  if (file.empty()) return base::Error::New("revert_instructions: file is required");
  std::optional<size_t> index = InstructionFileIndex(file);
  if (!index) return base::Error::New("revert_instructions: invalid file " + base::Quote(file));
  const std::string target_id = agent_id.empty() ? options.caller_id : agent_id;
  VELMAR_RETURN_IF_ERROR(CheckInstructionPermission(
      options, target_id, "revert_instructions",
      "revert_instructions: permission denied — only CEO or executives can revert other agents"));
  agents::Agent agent = VELMAR_TRY_WRAP(options.store->Load(target_id),
                                        fmt::format("revert_instructions: load target {}", base::Quote(target_id)));
  InstructionTarget target = InstructionTargetOf(std::move(agent));

  const std::string history = InstructionHistoryDir(options.workspace, target.agent.id);
  // Also refuses an agent id that is not a plain file name, before the folder is opened.
  base::Result<std::vector<InstructionHistoryFile>> listed =
      ListInstructionHistory(options.workspace, target.agent.id);
  if (!listed.ok()) {
    // A missing folder just means no backup was made yet, so it gets its own message; other
    // failures keep their cause.
    if (listed.error().Is(base::kErrNotExist)) {
      return base::Error::New(fmt::format(
          "revert_instructions: 백업 없음 — {} 에 .history/ 디렉토리 X (한 번도 update_instructions 안 했음)",
          target.agent.id));
    }
    return base::Error::Wrap("revert_instructions: read history", listed.error());
  }
  // Includes the dash, so a file whose name merely starts with the same letters does not match.
  const std::string prefix = InstructionBackupStem(*index) + "-";
  std::vector<InstructionBackup> backups;
  for (const InstructionHistoryFile& f : *listed) {
    std::string_view name = f.name;
    // The length test protects the subtraction on the next line from wrapping. For AGENTS the
    // prefix has 7 characters and ".md" has 3, so a name of 25 leaves a version of 15. Other files
    // in the folder are ignored.
    if (!name.starts_with(prefix) || !name.ends_with(".md") || name.size() < prefix.size() + 3) continue;
    backups.push_back({f.name, std::string(name.substr(prefix.size(), name.size() - prefix.size() - 3))});
  }
  if (backups.empty()) {
    return base::Error::New(
        fmt::format("revert_instructions: {} 에 대한 백업 없음 (.history/ 안 {}* 파일 X)", file, prefix));
  }
  // Versions are fixed-width UTC times, so falling text order puts the newest first.
  std::sort(backups.begin(), backups.end(),
            [](const InstructionBackup& a, const InstructionBackup& b) { return a.version > b.version; });

  // Both branches below continue this one object and close it themselves; on an error it is
  // dropped unfinished.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id").String(target.agent.id);
  // A listing wins over a version given in the same call, and it returns before anything is
  // written.
  if (list) {
    w.Key("backups").BeginArray();
    for (const InstructionBackup& backup : backups) {
      w.BeginObject();
      w.Key("file").String(backup.name);
      w.Key("path").String(history + "/" + backup.name);
      w.Key("version").String(backup.version);
      w.EndObject();
    }
    w.EndArray();
    w.Key("file").String(file);
    w.EndObject();
    return InstructionAnswer(w);
  }
  // Without a version the newest backup is used, which after an update is the text that update
  // replaced. A revert adds no backup, so repeating the call picks the same one again.
  const InstructionBackup* chosen = &backups.front();
  if (!version.empty()) {
    // The version must match in full; a date without the time finds nothing.
    auto it = std::find_if(backups.begin(), backups.end(),
                           [&version](const InstructionBackup& b) { return b.version == version; });
    if (it == backups.end()) {
      return base::Error::New(
          fmt::format("revert_instructions: version {} not found (use list:true to see available)", base::Quote(version)));
    }
    chosen = &*it;
  }
  // Opened anew by name, so a backup removed since the listing, or one above the size limit, fails
  // here with the agent's file still unchanged.
  std::string text = VELMAR_TRY_WRAP(ReadInstructionBackup(options.workspace, target.agent.id, chosen->name),
                                     "revert_instructions: read backup");
  // As in an update, only the chosen file's field is filled in.
  instructions::InstructionSet update;
  update.*instructions::kInstructionFiles[*index].field = text;
  VELMAR_RETURN_IF_ERROR_WRAP(instructions::NewManager(options.workspace)
                                  .Write(target.agent.id, target.mode, target.agent.instructions_root, update),
                              "revert_instructions: write");
  // The success keys are added only after the write, so "reverted" is not reported for a failed
  // one.
  w.Key("file").String(file);
  w.Key("size").Int(static_cast<int64_t>(text.size()));
  w.Key("status").String("reverted");
  w.Key("version").String(chosen->version);
  w.EndObject();
  return InstructionAnswer(w);
}

}  // namespace

std::vector<ToolRow> InstructionToolRows(InstructionToolOptions options) {
  // The three handlers hold the same const options, which live until the last of them is gone.
  // Only the reading row turns an empty input into an empty object: it has defaults for its
  // fields, while the other two cannot work without a file.
  auto shared = std::make_shared<const InstructionToolOptions>(std::move(options));
  return {
      {.name = "read_instructions",
       .capability = runtime::CapRead,
       .empty_input = EmptyInput::kEmptyObject,
       .handler = [shared](ToolCall& call) { return RunReadInstructions(*shared, call); }},
      {.name = "update_instructions",
       .capability = runtime::CapWrite,
       .handler = [shared](ToolCall& call) { return RunUpdateInstructions(*shared, call); }},
      {.name = "revert_instructions",
       .capability = runtime::CapWrite,
       .handler = [shared](ToolCall& call) { return RunRevertInstructions(*shared, call); }},
  };
}

}  // namespace velmar::tools
