// The two agents every workspace has: the CEO and the master, made on first
// start. The daemon runs EnsureCEO and then EnsureVelmarMaster once at
// start-up, after the agent store is open and before any agent is
// registered; a failure is printed and start-up goes on (the master then
// gets no CEO line).
//
// EnsureCEO also upgrades a CEO that still carries an earlier default
// prompt (one of the texts this program shipped before, or one beginning
// with the earliest English opening) to the current one; a prompt the user
// edited, by one character even, is never touched.
//
// Both records start without an instructions mode, so they run with their
// stored prompt until the user first edits their instructions (which makes
// the files then: tools::AdoptLegacyInstructions).
//
// The functions keep no state; the store serialises its own writes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agents/agent_store.h"
#include "base/error.h"

namespace velmar::classes {
class Registry;
}  // namespace velmar::classes

namespace velmar::agents {

inline constexpr std::string_view kCEOName = "CEO";
inline constexpr std::string_view kCEOClassID = "ceo";
inline constexpr std::string_view kVelmarMasterName = "벨마르 마스터";
inline constexpr std::string_view kVelmarMasterClassID = "velmar_master";

// The first active agent of class exactly "ceo", its prompt upgraded when
// stale (the write is best effort: the agent comes back with the new prompt
// even when storing it failed); without one, a new CEO record. Listing and
// creating errors are returned.
base::Result<Agent> EnsureCEO(Store& store, const classes::Registry& registry);

// The first active agent whose class is "velmar_master" in any letter case,
// unchanged; without one, a new master record whose prompt names ceo_id
// (none when ceo_id is empty).
base::Result<Agent> EnsureVelmarMaster(Store& store, const classes::Registry& registry, std::string_view ceo_id);

// The class "ceo" rendered with no custom instructions; without the class,
// the newest earlier default ("" while none was ever shipped).
std::string DefaultCEOSystemPrompt(const classes::Registry& registry);

// The class "velmar_master" rendered with the CEO line as its custom
// instructions (none for an empty ceo_id); without the class, the one
// sentence of texts/master_fallback.md.
std::string DefaultVelmarMasterSystemPrompt(const classes::Registry& registry, std::string_view ceo_id);

// Whether a stored CEO prompt is an earlier default: it begins with
// "You are the CEO of Velmar" or equals, byte for byte, one of the earlier
// default prompts.
bool IsStaleCEOPrompt(std::string_view prompt);

namespace detail {
// IsStaleCEOPrompt over another list of earlier defaults (tests).
bool IsStaleCEOPromptIn(std::string_view prompt, std::span<const std::string_view> earlier_defaults);
}  // namespace detail

}  // namespace velmar::agents
