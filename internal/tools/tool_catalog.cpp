#include "tools/tool_catalog.h"

#include "base/format.h"

namespace velmar::tools {

base::Result<ClassPrompt> ComposeClassPrompt(const classes::Registry& registry, std::string_view role,
                                             std::string_view class_id, std::string_view system_prompt) {
  std::string cls(class_id);
  if (cls.empty() && !role.empty() && registry.Lookup(role) != nullptr) cls = std::string(role);
  if (cls.empty()) return ClassPrompt{std::string(role), std::string(system_prompt)};
  const classes::CharacterClass* c = registry.Lookup(cls);
  if (c == nullptr) {
    std::string available = "[";
    bool first = true;
    for (const std::string& id : registry.IDs()) {
      if (!first) available += ' ';
      available += id;
      first = false;
    }
    available += ']';
    return base::Error::New("unknown class " + base::Quote(cls) + " (available: " + available + ")");
  }
  ClassPrompt out;
  out.role = role.empty() ? cls : std::string(role);
  out.system_prompt = registry.RenderSystemPromptWithCEO(*c, system_prompt, "");
  return out;
}

}  // namespace velmar::tools
