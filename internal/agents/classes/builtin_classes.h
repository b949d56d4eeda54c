// The twelve built-in classes: the CEO, the master, the five executives and
// five workers. Their table values live in code; their prose (descriptions,
// role prompts) comes from ClassTexts.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "agents/classes/character_class.h"
#include "agents/classes/class_texts.h"

namespace velmar::classes {

class Registry;

// The ids of the built-in classes, in table order.
std::span<const std::string_view> BuiltinClassIDs();
// The built-in ids that have a role prompt (CEO, master, executives).
std::span<const std::string_view> BuiltinTemplateIDs();

// The built-in classes with their prose from texts.
std::vector<CharacterClass> BuiltinClasses(const ClassTexts& texts);

// Registers BuiltinClasses(registry.texts()).
void RegisterBuiltins(Registry& registry);

}  // namespace velmar::classes
