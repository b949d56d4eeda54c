// The classes tests' fixtures: a registry over the stand-in texts, skills
// and personas under testdata/ (never the shipped texts).
#pragma once

#include <memory>

#include "agents/classes/class_texts.h"
#include "agents/classes/registry.h"
#include "agents/skills/skills.h"
#include "base/embedded_tree.h"
#include "embedded/velmar_classes_testdata.h"

namespace velmar::classes::testing {

// The tree is built on first use and shared by the other fixtures here, whatever order the test
// files are initialised in.
inline const base::EmbeddedTree& FixtureTree() {
  static const base::EmbeddedTree tree(testdata::kFixtureFiles);
  return tree;
}

inline skills::Library& FixtureSkills() {
  static skills::Library library(FixtureTree(), "testdata/skills");
  return library;
}

// A failed load aborts the whole test program, since there are no texts to return.
inline ClassTexts FixtureTexts() {
  base::Result<ClassTexts> texts = ClassTexts::Load(FixtureTree(), "testdata/texts");
  if (!texts.ok()) std::abort();
  return std::move(*texts);
}

// Fields without a parameter keep their defaults, so department, skills, tools and permission mode
// are empty.
inline CharacterClass MakeClass(std::string id, std::string label, std::string emoji, Tier tier,
                                std::string description) {
  CharacterClass c;
  c.id = std::move(id);
  c.label = std::move(label);
  c.emoji = std::move(emoji);
  c.tier = tier;
  c.description = std::move(description);
  return c;
}

// Each call makes a new Registry, but all are handed the one FixtureSkills library.
inline std::unique_ptr<Registry> FixtureRegistry() {
  return std::make_unique<Registry>(FixtureTexts(), FixtureSkills());
}

}  // namespace velmar::classes::testing
