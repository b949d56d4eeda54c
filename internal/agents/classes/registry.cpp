/*
 * Keeps character classes by id and builds from a class the texts an agent starts with: the system
 * prompt and five instruction pages. Both draw on the class's own fields and on the tier texts in
 * texts_; only the prompt pulls in skill blocks through skills_. The renderers take the class as
 * an argument and do not look into classes_, so an unregistered class renders just as well.
 * Optional parts are left out together with their separator when there is nothing in them.
 */
#include "agents/classes/registry.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/utf8.h"

namespace velmar::classes {
namespace {

// text with its one placeholder replaced (the text loader checked it is there once).
std::string ReplaceClassTextPlaceholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  // Only the first occurrence is replaced and value goes in as is; a text without the placeholder
  // comes back unchanged.
  std::string out(text);
  if (size_t at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

// An override is stored without a closing newline, unlike a generated page: " word " becomes
// "word".
void ApplyInstructionOverride(std::string& text, const std::string& override_text) {
  std::string_view trimmed = base::TrimSpace(override_text);
  if (!trimmed.empty()) text = std::string(trimmed);
}

}  // namespace

Registry::Registry(ClassTexts texts, skills::Library& skills) : texts_(std::move(texts)), skills_(skills) {}

void Registry::Register(CharacterClass c) {
  if (classes_.count(c.id) != 0) {
    std::fprintf(stderr, "classes: duplicate registration: %s\n", base::Quote(c.id).c_str());
    std::abort();
  }
  // The key gets its own copy, so it does not depend on c, which is moved into the map in the same
  // call.
  std::string id = c.id;
  classes_.emplace(std::move(id), std::move(c));
}

// The pointer stays good while more classes are registered, since a std::map does not move its
// nodes.
const CharacterClass* Registry::Lookup(std::string_view id) const {
  auto it = classes_.find(id);
  return it == classes_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::IDs() const {
  std::vector<std::string> ids;
  ids.reserve(classes_.size());
  for (const auto& [id, c] : classes_) ids.push_back(id);  // std::string order is byte order
  return ids;
}

std::string Registry::RenderSystemPromptWithCEO(const CharacterClass& c, std::string_view custom,
                                                std::string_view ceo_id) const {
  std::string out = "<character>\n";
  out += "  <class>" + c.id + "</class>\n";
  out += "  <label>" + c.emoji + " " + c.label + "</label>\n";
  out += "  <tier>" + std::string(ToString(c.tier)) + "</tier>\n";
  out += "  <description>" + c.description + "</description>\n";
  out += "</character>\n\n";
  for (const auto* list : {&c.baseline_skills, &c.primary_skills, &c.secondary_skills}) {
    for (const std::string& skill : *list) out += skills_.MustLoad(skill) + "\n\n";
  }
  if (std::string_view role = base::TrimSpace(c.prompt_template); !role.empty()) {
    out += role;
    out += "\n\n";
  }
  if (std::string footer = ResponsibilityFooter(c.tier, ceo_id); !footer.empty()) out += footer + "\n\n";
  if (std::string_view e = base::TrimSpace(custom); !e.empty()) {
    out += "<custom_instructions>\n";
    out += e;
    out += "\n</custom_instructions>\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Each piece ends in newlines that set it off from the next; the loop above drops those after
  // whichever piece came last.
  return out;
}

std::string Registry::RenderSystemPrompt(const CharacterClass& c, std::string_view custom) const {
  return RenderSystemPromptWithCEO(c, custom, "");
}

std::string Registry::ResponsibilityFooter(Tier tier, std::string_view ceo_id) const {
  switch (tier) {
    case Tier::kExec: {
      std::string ceo_line =
          ceo_id.empty() ? texts_.footer_exec_ceo_lookup : "CEO 의 agent_id = `" + std::string(ceo_id) + "`";
      return ReplaceClassTextPlaceholder(texts_.footer_exec, kCeoLinePlaceholder, ceo_line);
    }
    case Tier::kWorker:
      return texts_.footer_worker;
    case Tier::kTop:
      break;
  }
  return "";
}

// Each page ends with one newline, as a file would. The fixed first lines of
// the generated pages are part of the format; the prose after them is the
// trimmed text of its file, separated by one blank line.
InstructionSet Registry::DefaultInstructions(const CharacterClass& c) const {
  // The pages use the trimmed description, while the prompt's character block prints it as stored.
  const std::string description(base::TrimSpace(c.description));
  const std::string role(base::TrimSpace(c.prompt_template));
  InstructionSet set;

  set.agents = "# " + c.emoji + " " + c.label + "\n\n" + description + "\n";
  if (!role.empty()) set.agents += "\n## 역할 규칙\n\n" + role + "\n";

  set.workflow = "# 워크플로우 — " + c.emoji + " " + c.label + "\n\n" + description + "\n";
  if (!role.empty()) set.workflow += "\n## 책임 / 룰\n\n" + role + "\n";

  set.soul = "# " + c.label + " 의 정체성\n\n티어: " + std::string(ToString(c.tier)) +
             "\n부서: " + (c.department.empty() ? std::string("(소속 없음 — freelancer)") : c.department) + "\n\n" +
             texts_.soul + "\n";

  // A tier that is neither top nor exec falls through to the worker text.
  const std::string& heartbeat = c.tier == Tier::kTop    ? texts_.heartbeat_top
                                 : c.tier == Tier::kExec ? texts_.heartbeat_exec
                                                         : texts_.heartbeat_worker;
  set.heartbeat = heartbeat + "\n";

  set.tools = ReplaceClassTextPlaceholder(texts_.tools, kPermissionModePlaceholder, c.permission_mode) + "\n";

  // Overrides come last because each one replaces its whole page, heading included; a blank one
  // leaves the generated page as it is.
  ApplyInstructionOverride(set.agents, c.instructions.agents);
  ApplyInstructionOverride(set.workflow, c.instructions.workflow);
  ApplyInstructionOverride(set.soul, c.instructions.soul);
  ApplyInstructionOverride(set.heartbeat, c.instructions.heartbeat);
  ApplyInstructionOverride(set.tools, c.instructions.tools);
  return set;
}

}  // namespace velmar::classes
