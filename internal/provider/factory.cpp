#include "provider/factory.h"

#include "base/format.h"
#include "provider/anthropic.h"
#include "provider/openai.h"
#include "provider/stub_provider.h"

namespace velmar::provider {

base::Result<std::shared_ptr<runtime::Provider>> New(const std::string& name, const std::string& api_key,
                                                     const std::string& model, const Options& options) {
  std::chrono::milliseconds timeout =
      options.http_timeout.count() > 0 ? options.http_timeout : std::chrono::milliseconds(120000);
  if (name == "anthropic") return std::shared_ptr<runtime::Provider>(NewAnthropic(api_key, model, options.endpoint, timeout));
  if (name == "openai") return std::shared_ptr<runtime::Provider>(NewOpenAI(api_key, model, options.endpoint, timeout));
  if (name == "stub") {
    auto stub = VELMAR_TRY(StubProvider::Load(options.endpoint));
    return std::shared_ptr<runtime::Provider>(stub);
  }
  return base::Error::New("provider: unknown " + base::Quote(name) + " (supported: anthropic, openai, stub)");
}

std::string RedactAPIKey(const std::string& key) {
  // Showing eight characters of a short key would reveal most of it.
  if (key.size() < 16) return "<redacted>";
  return key.substr(0, 4) + "..." + key.substr(key.size() - 4);
}

}  // namespace velmar::provider
