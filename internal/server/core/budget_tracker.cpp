/*
 * Keeps token counts per agent and one dollar total across agents, and renders an entry as JSON.
 * Record prices a turn, then adds it to both under the exclusive lock, so Snapshot and TotalUSD,
 * which take the shared lock, never see half a turn. They lock separately, so a turn may land
 * between a call to one and a call to the other.
 */
#include "server/core/budget_tracker.h"

#include <mutex>

#include "base/json_text.h"
#include "catalog/provider_catalog.h"

namespace velmar::server {

std::string BudgetEntryJson(const BudgetEntry& entry) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id").String(entry.agent_id);
  w.Key("agent_name").String(entry.agent_name);
  w.Key("provider").String(entry.provider);
  if (!entry.model.empty()) w.Key("model").String(entry.model);
  w.Key("input_tokens").Int(entry.input_tokens);
  w.Key("output_tokens").Int(entry.output_tokens);
  w.Key("total_tokens").Int(entry.total_tokens);
  w.Key("turns").Int(entry.turns);
  w.EndObject();
  return w.Take();
}

std::optional<BudgetCapCrossing> BudgetTracker::Record(const std::string& agent_id, const std::string& agent_name,
                                                       const std::string& provider, std::string_view model,
                                                       int64_t input_tokens, int64_t output_tokens, double cap_usd) {
  // The catalogue is immutable once loaded; price outside the lock.
  const double cost = model.empty() ? 0.0 : catalog::CostUSD(model, input_tokens, output_tokens);
  std::unique_lock<std::shared_mutex> l(mu_);
  auto [it, inserted] = entries_.try_emplace(agent_id);
  BudgetEntry& e = it->second;
  if (inserted) {
    e.agent_id = agent_id;
    e.provider = provider;
  }
  // The latest name wins, even an empty one, while an empty provider leaves the earlier one in
  // place.
  e.agent_name = agent_name;
  if (!provider.empty()) e.provider = provider;
  e.input_tokens += input_tokens;
  e.output_tokens += output_tokens;
  e.total_tokens += input_tokens + output_tokens;
  e.turns += 1;
  total_usd_ += cost;
  // Sum and flag change under the same lock, so of several concurrent calls one gets the crossing.
  // With a cap of 10 and turns costing 6, 5 and 1, the second call returns {11, 10} and the third
  // nothing.
  if (cap_usd > 0 && total_usd_ >= cap_usd && !cap_reported_) {
    cap_reported_ = true;
    return BudgetCapCrossing{total_usd_, cap_usd};
  }
  return std::nullopt;
}

std::vector<BudgetEntry> BudgetTracker::Snapshot() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<BudgetEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

double BudgetTracker::TotalUSD() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return total_usd_;
}

}  // namespace velmar::server
