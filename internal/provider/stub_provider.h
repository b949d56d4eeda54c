// The stub provider: answers every model call from a JSON script instead of
// the network, so turns, tools and sessions run end to end without a model
// service. Safe for concurrent calls: each reply is handed out once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "runtime/provider.h"

namespace velmar::provider {

class StubProvider : public runtime::Provider {
 public:
  // Loads and compiles the script at path.
  static base::Result<std::shared_ptr<StubProvider>> Load(const std::string& path);
  // The same from the script's text (path only names it in errors).
  static base::Result<std::shared_ptr<StubProvider>> FromText(const std::string& path, std::string_view text);

  base::Result<runtime::ChatResponse> Chat(const base::Context& ctx, const runtime::ChatRequest& req) override;
  std::string Name() const override { return "stub"; }

 private:
  struct Scenario {
    std::string pattern;
    std::unique_ptr<RE2> re;
    std::mutex mu;
    std::vector<runtime::ChatResponse> replies;  // fixed once built
    size_t next VELMAR_GUARDED_BY(mu) = 0;
  };
  std::mutex mu_;
  std::vector<runtime::ChatResponse> replies_;  // fixed once built
  size_t next_ VELMAR_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Scenario>> scenarios_;  // fixed once built
};

// The text a scenario is matched against: the text blocks of the latest user
// message that has any, concatenated.
std::string LastUserText(const std::vector<runtime::Message>& messages);

}  // namespace velmar::provider
