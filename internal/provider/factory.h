// The provider factory: a provider name, key, default model and options give
// the Anthropic, OpenAI-compatible or stub provider. Also RedactAPIKey, the
// only form in which a key is ever echoed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "runtime/provider.h"

namespace velmar::provider {

struct Options {
  // anthropic: the complete Messages URL; openai: the base URL the
  // chat-completions path is appended to; stub: the script file. Empty means
  // the provider's default (none for the stub).
  std::string endpoint{};
  std::chrono::milliseconds http_timeout{0};  // 0 = 120 s for the whole call
};

base::Result<std::shared_ptr<runtime::Provider>> New(const std::string& name, const std::string& api_key,
                                                     const std::string& model, const Options& options = {});

// First and last four characters around "..."; "<redacted>" for keys short
// enough that those eight characters would give most of them away.
std::string RedactAPIKey(const std::string& key);

}  // namespace velmar::provider
