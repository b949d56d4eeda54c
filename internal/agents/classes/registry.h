// The registry of character classes and the system-prompt renderer.
//
// One process-wide Registry (ProcessRegistry, startup.h) is filled during
// start-up - built-in classes first, then the persona classes - and only read
// afterwards; tests make their own over fixture texts and skills. Register
// is for start-up only, before any other thread reads the registry; every
// const method may then be called from any thread without a lock (rendering
// reads the skill library, which locks its own cache).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/classes/character_class.h"
#include "agents/classes/class_texts.h"
#include "agents/classes/instruction_set.h"
#include "agents/skills/skills.h"

namespace velmar::classes {

class Registry {
 public:
  // skills renders the classes' skill ids and must outlive the registry.
  Registry(ClassTexts texts, skills::Library& skills);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the class under its id. A second registration of an id is a
  // programming error: the program stops with
  // "classes: duplicate registration: \"<id>\"".
  void Register(CharacterClass c);
  // The class of exactly that id (case-sensitive), or nullptr.
  const CharacterClass* Lookup(std::string_view id) const;
  // Every registered id in ascending byte order.
  std::vector<std::string> IDs() const;
  size_t size() const { return classes_.size(); }

  // The system prompt of an agent of class c: the character block, the
  // skills (baseline, primary, secondary), the role prompt, the tier footer
  // and custom (what the hirer typed), wrapped, when it is not blank.
  // ceo_id goes into the executives' footer ("" when not known). A skill id
  // that is not embedded stops the program (the class tables name only
  // embedded ones).
  std::string RenderSystemPromptWithCEO(const CharacterClass& c, std::string_view custom,
                                        std::string_view ceo_id) const;
  std::string RenderSystemPrompt(const CharacterClass& c, std::string_view custom) const;

  // The footer of a tier ("" for top): the executives' one carries the CEO
  // line, "CEO 의 agent_id = `<id>`", or a look-up sentence when ceo_id is "".
  std::string ResponsibilityFooter(Tier tier, std::string_view ceo_id) const;

  // The five starting instruction texts of a new agent of class c; a
  // non-blank override in c.instructions replaces its text (trimmed).
  InstructionSet DefaultInstructions(const CharacterClass& c) const;

  const ClassTexts& texts() const { return texts_; }

 private:
  const ClassTexts texts_;
  skills::Library& skills_;
  std::map<std::string, CharacterClass, std::less<>> classes_;  // written only during start-up
};

}  // namespace velmar::classes
