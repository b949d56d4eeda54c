// BudgetTracker: tokens and turns per agent and the cost in US dollars of
// every agent together since the daemon started, all in memory. It tells
// once per daemon run that a monthly cap was reached.
//
// Thread safety: every method may be called from any thread; one
// read/write lock guards the table, the total and the reported flag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace velmar::server {

// One agent's token use (also the budget route's row).
struct BudgetEntry {
  std::string agent_id{};
  std::string agent_name{};
  std::string provider{};
  std::string model{};  // "" is left out of the JSON
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t turns = 0;
};

// {"agent_id","agent_name","provider","model"?,"input_tokens",
// "output_tokens","total_tokens","turns"}
std::string BudgetEntryJson(const BudgetEntry& entry);

struct BudgetCapCrossing {
  double total_usd = 0;
  double cap_usd = 0;
};

class BudgetTracker {
 public:
  // Adds one turn. The model, aliases resolved, is priced from the
  // catalogue (unpriced and unknown models add tokens only). Answers the
  // total and the cap for the one call that first finds total >= cap
  // (cap_usd > 0), nothing otherwise.
  std::optional<BudgetCapCrossing> Record(const std::string& agent_id, const std::string& agent_name,
                                          const std::string& provider, std::string_view model, int64_t input_tokens,
                                          int64_t output_tokens, double cap_usd);
  // A copy of every entry, in no particular order.
  std::vector<BudgetEntry> Snapshot() const;
  double TotalUSD() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, BudgetEntry> entries_ VELMAR_GUARDED_BY(mu_);
  double total_usd_ VELMAR_GUARDED_BY(mu_) = 0;
  bool cap_reported_ VELMAR_GUARDED_BY(mu_) = false;
};

}  // namespace velmar::server
