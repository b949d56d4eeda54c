/*
 * Builds the one class registry of the process and hands out read access to it. The fill assembles
 * a local registry from the shipped texts, the built-ins and the personas, and stores it in a
 * shared slot as its last step. Both readers look at that same slot. No lock guards it, so the
 * fill must finish before other threads read.
 */
#include "agents/classes/startup.h"

#include <cstdlib>
#include <memory>

#include "agents/classes/builtin_classes.h"
#include "agents/classes/persona_loader.h"
#include "embedded/velmar_classes_agency.h"

namespace velmar::classes {
namespace {

// Set once during start-up, read-only afterwards.
std::unique_ptr<Registry>& ProcessRegistrySlot() {
  static std::unique_ptr<Registry> registry;
  return registry;
}

}  // namespace

base::Error RegisterBuiltinsAndPersonas(std::FILE* log) {
  std::unique_ptr<Registry>& slot = ProcessRegistrySlot();
  if (slot) return base::Error::New("classes: the class registry is already filled");
  base::Result<ClassTexts> texts = ClassTexts::LoadShipped();
  if (!texts.ok()) return texts.error();
  auto registry = std::make_unique<Registry>(std::move(*texts), skills::Shipped());
  RegisterBuiltins(*registry);
  // Rendering stops the program on a skill that is not embedded; find that
  // at start-up instead.
  for (const std::string& id : registry->IDs()) {
    const CharacterClass* c = registry->Lookup(id);
    // Just the outcome of each load counts; the text is dropped. Personas join the registry after
    // this loop, so it covers the built-ins.
    for (const auto* list : {&c->baseline_skills, &c->primary_skills, &c->secondary_skills}) {
      for (const std::string& skill : *list) {
        base::Result<std::string> block = skills::Shipped().Load(skill);
        if (!block.ok()) return base::Error::Wrap("classes: class " + id, block.error());
      }
    }
  }
  static const base::EmbeddedTree personas(embedded::kPersonaFiles);
  LoadPersonas(*registry, personas, "agency", log);
  // Published last: an early return above leaves the slot empty, so a later call may try again.
  slot = std::move(registry);
  return base::Error();
}

const Registry& ProcessRegistry() {
  const std::unique_ptr<Registry>& slot = ProcessRegistrySlot();
  if (!slot) {
    std::fprintf(stderr, "classes: the class registry was read before start-up filled it\n");
    std::abort();
  }
  return *slot;
}

const Registry* ProcessRegistryIfFilled() { return ProcessRegistrySlot().get(); }

}  // namespace velmar::classes
