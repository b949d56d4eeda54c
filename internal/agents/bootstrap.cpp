#include "agents/bootstrap.h"

#include <unicode/uchar.h>

#include <array>

#include "agents/classes/registry.h"
#include "base/embedded_tree.h"
#include "base/utf8.h"
#include "embedded/velmar_classes_texts.h"

namespace velmar::agents {

namespace {

// The opening of the earliest default CEO prompt, which was English.
constexpr std::string_view kEnglishCEOOpening = "You are the CEO of Velmar";

// The exact texts of the default CEO prompts shipped before the current
// one, oldest first. Append a text here, byte for byte, whenever a release
// changes the rendered CEO prompt, so that CEOs still running the old
// default are upgraded. None was shipped yet.
constexpr std::array<std::string_view, 0> kEarlierCEODefaultPrompts{};

// Go's strings.EqualFold: equal under simple Unicode case folding.
bool EqualFoldBootstrapClass(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const base::DecodedRune ra = base::DecodeRune(a, i);
    const base::DecodedRune rb = base::DecodeRune(b, j);
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::string MasterFallbackPrompt() {
  static const base::EmbeddedTree tree(classes::embedded::kClassTextFiles);
  base::Result<std::string_view> text = tree.ReadFile("texts/master_fallback.md");
  return text.ok() ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

namespace detail {

bool IsStaleCEOPromptIn(std::string_view prompt, std::span<const std::string_view> earlier_defaults) {
  if (prompt.starts_with(kEnglishCEOOpening)) return true;
  for (std::string_view earlier : earlier_defaults) {
    if (earlier.size() == prompt.size() && earlier == prompt) return true;
  }
  return false;
}

}  // namespace detail

bool IsStaleCEOPrompt(std::string_view prompt) { return detail::IsStaleCEOPromptIn(prompt, kEarlierCEODefaultPrompts); }

std::string DefaultCEOSystemPrompt(const classes::Registry& registry) {
  if (const classes::CharacterClass* c = registry.Lookup(kCEOClassID)) return registry.RenderSystemPrompt(*c, "");
  if (kEarlierCEODefaultPrompts.empty()) return "";
  return std::string(kEarlierCEODefaultPrompts.back());
}

std::string DefaultVelmarMasterSystemPrompt(const classes::Registry& registry, std::string_view ceo_id) {
  const classes::CharacterClass* c = registry.Lookup(kVelmarMasterClassID);
  if (c == nullptr) return MasterFallbackPrompt();
  std::string custom;
  if (!ceo_id.empty()) {
    custom = "현재 CEO agent_id = `" + std::string(ceo_id) +
             "`. CEO 권한이 필요한 요청은 이 agent_id 로 dispatch_to_agent 하세요.";
  }
  return registry.RenderSystemPrompt(*c, custom);
}

base::Result<Agent> EnsureCEO(Store& store, const classes::Registry& registry) {
  std::vector<Agent> agents = VELMAR_TRY(store.List());
  for (Agent& a : agents) {
    if (a.class_id != kCEOClassID) continue;
    if (IsStaleCEOPrompt(a.system_prompt)) {
      // Never trade a prompt for nothing (no class and no earlier default).
      if (std::string fresh = DefaultCEOSystemPrompt(registry); !fresh.empty()) {
        a.system_prompt = std::move(fresh);
        (void)store.Update(a);  // best effort: the upgrade is tried again next start
      }
    }
    return std::move(a);
  }
  CreateOptions opts;
  opts.name = std::string(kCEOName);
  opts.class_id = std::string(kCEOClassID);
  opts.system_prompt = DefaultCEOSystemPrompt(registry);
  return store.Create(opts);
}

base::Result<Agent> EnsureVelmarMaster(Store& store, const classes::Registry& registry, std::string_view ceo_id) {
  std::vector<Agent> agents = VELMAR_TRY(store.List());
  for (Agent& a : agents) {
    if (EqualFoldBootstrapClass(a.class_id, kVelmarMasterClassID)) return std::move(a);
  }
  CreateOptions opts;
  opts.name = std::string(kVelmarMasterName);
  opts.class_id = std::string(kVelmarMasterClassID);
  opts.system_prompt = DefaultVelmarMasterSystemPrompt(registry, ceo_id);
  return store.Create(opts);
}

}  // namespace velmar::agents
