// A character class: the kind of an agent (CEO, master, executive, built-in
// worker or persona). The class decides how the agent's system prompt is
// rendered, which instruction texts a new agent starts with and which MCP
// servers it may use when its record names none; it also suggests tools and
// a permission mode. Plain values: copy and read them from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/classes/instruction_set.h"

namespace velmar::classes {

// top: CEO and master; exec: the five executives; worker: everyone else.
enum class Tier { kTop, kExec, kWorker };
inline constexpr std::array<std::string_view, 3> kTierTexts = {"top", "exec", "worker"};
std::string_view ToString(Tier tier);
std::optional<Tier> ParseTier(std::string_view text);

struct CharacterClass {
  std::string id;  // registry key: "cto", "velmar_master", a persona id
  std::string label;
  std::string emoji;
  Tier tier = Tier::kWorker;
  std::string description;
  std::vector<std::string> baseline_skills;  // rendered first, then primary, then secondary
  std::vector<std::string> primary_skills;
  std::vector<std::string> secondary_skills;
  std::string department;                        // "" for the CEO, the master and the executives
  InstructionSet instructions;                   // overrides of the generated defaults (trimmed; empty = none)
  std::string prompt_template;                   // the class's own role prompt
  std::vector<std::string> default_tools;        // suggested; not applied to agents here
  std::string permission_mode;                   // "readonly", "workspace-write" or "danger-full"
  std::vector<std::string> allowed_mcp_servers;  // for agents whose record has none
  int base_level = 0;
  int base_exp = 0;
};

// The fifteen department names, in this order (also the folders of the
// persona library).
const std::array<std::string_view, 15>& AllDepartments();

// The class ids that count as executives.
inline constexpr std::array<std::string_view, 7> kExecutiveClasses = {"ceo", "velmar_master", "cto", "cmo",
                                                                      "cfo", "coo",           "cpo"};
// Whether the id, lower-cased, is one of kExecutiveClasses ("CTO" is).
bool IsExecutive(std::string_view class_id);

namespace detail {
// Lower case by the simple per-character mapping (U+0130 becomes "i", the
// Kelvin sign "k"); invalid bytes become U+FFFD.
std::string LowerCaseID(std::string_view id);
}  // namespace detail

}  // namespace velmar::classes
