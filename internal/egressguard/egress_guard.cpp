#include "egressguard/egress_guard.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "egressguard/secret_masking.h"

namespace velmar::egressguard {
namespace {

using detail::MaskResult;
using Fields = std::map<std::string, std::string>;

// Checks the fields; paths in json_paths are masked within their JSON
// strings so they stay valid JSON.
CheckedTextBundle CheckFields(const std::string& mode, const Fields& fields, const std::set<std::string>& json_paths) {
  CheckedTextBundle out;
  out.report.decision = std::string(kDecisionAllow);
  out.report.policy_mode = mode;
  out.report.request_hash = detail::HashFields(fields);
  Fields masked;
  for (const auto& [path, text] : fields) {
    MaskResult r = json_paths.contains(path) ? detail::MaskJsonText(mode, path, text) : detail::MaskText(mode, path, text);
    for (EgressFinding& f : r.findings) out.report.findings.push_back(std::move(f));
    out.report.decision = std::string(detail::MergeDecision(out.report.decision, r.decision));
    masked.emplace_hint(masked.end(), path, std::move(r.text));
  }
  out.bundle.fields = std::move(masked);
  return out;
}

std::string BlockPath(size_t message, size_t block, std::string_view leaf) {
  return fmt::format("message.{}.content.{}.{}", message, block, leaf);
}

std::string ToolPath(size_t tool, std::string_view leaf) { return fmt::format("tool.{}.{}", tool, leaf); }

class GuardedProvider final : public runtime::Provider {
 public:
  GuardedProvider(std::shared_ptr<runtime::Provider> base, std::shared_ptr<const EgressGuard> guard, EgressMeta meta)
      : base_(std::move(base)), guard_(std::move(guard)), meta_(std::move(meta)) {}

  base::Result<runtime::ChatResponse> Chat(const base::Context& ctx, const runtime::ChatRequest& req) override {
    auto checked = guard_->CheckChatRequest(ctx, req, meta_);
    if (!checked.ok()) return base::Error::Wrap("egress guard", checked.error());
    if (meta_.report) meta_.report(checked->report);
    if (checked->report.Blocked()) return detail::BlockedError(checked->report, req);
    return base_->Chat(ctx, checked->request);
  }

  std::string Name() const override { return base_->Name(); }

 private:
  const std::shared_ptr<runtime::Provider> base_;
  const std::shared_ptr<const EgressGuard> guard_;
  const EgressMeta meta_;
};

}  // namespace

std::shared_ptr<Guard> Guard::New(const std::vector<GuardOption>& options) {
  std::shared_ptr<Guard> g(new Guard());
  for (const GuardOption& option : options) {
    if (option) option(*g);
  }
  g->mode_ = detail::NormalizePolicyMode(g->mode_);
  return g;
}

GuardOption WithPolicyMode(std::string_view mode) {
  return [m = detail::NormalizePolicyMode(mode)](Guard& g) { g.mode_ = m; };
}

base::Result<CheckedTextBundle> Guard::CheckTextBundle(const base::Context&, const EgressTextBundle& bundle,
                                                       const EgressMeta&) const {
  if (!bundle.fields) {
    CheckedTextBundle out;
    out.bundle = bundle;
    out.report.decision = std::string(kDecisionAllow);
    out.report.policy_mode = mode_;
    return out;
  }
  return CheckFields(mode_, *bundle.fields, {});
}

base::Result<CheckedChatRequest> Guard::CheckChatRequest(const base::Context&, const runtime::ChatRequest& req,
                                                         const EgressMeta&) const {
  Fields fields;
  std::set<std::string> json_paths;
  fields.emplace("system", req.System);
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    const auto& blocks = req.Messages[i].Content;
    for (size_t j = 0; j < blocks.size(); ++j) {
      const runtime::ContentBlock& b = blocks[j];
      if (b.Type == runtime::kBlockText) {
        fields.emplace(BlockPath(i, j, "text"), b.Text);
      } else if (b.Type == runtime::kBlockToolUse) {
        std::string path = BlockPath(i, j, "tool_input");
        fields.emplace(path, b.Input);
        json_paths.insert(std::move(path));
      } else if (b.Type == runtime::kBlockToolResult) {
        fields.emplace(BlockPath(i, j, "tool_result"), b.Content);
      }
    }
  }
  for (size_t k = 0; k < req.Tools.size(); ++k) {
    const runtime::ToolSpec& t = req.Tools[k];
    fields.emplace(ToolPath(k, "name"), t.Name);
    fields.emplace(ToolPath(k, "description"), t.Description);
    fields.emplace(ToolPath(k, "input_schema"), t.InputSchema);
    json_paths.insert(ToolPath(k, "input_schema"));
  }

  CheckedTextBundle checked = CheckFields(mode_, fields, json_paths);
  const Fields& masked = *checked.bundle.fields;
  auto take = [&](const std::string& path, std::string& into) {
    auto it = masked.find(path);
    if (it != masked.end()) into = it->second;
  };

  CheckedChatRequest out{req, std::move(checked.report)};
  take("system", out.request.System);
  for (size_t i = 0; i < out.request.Messages.size(); ++i) {
    auto& blocks = out.request.Messages[i].Content;
    for (size_t j = 0; j < blocks.size(); ++j) {
      runtime::ContentBlock& b = blocks[j];
      if (b.Type == runtime::kBlockText) {
        take(BlockPath(i, j, "text"), b.Text);
      } else if (b.Type == runtime::kBlockToolUse) {
        take(BlockPath(i, j, "tool_input"), b.Input);
      } else if (b.Type == runtime::kBlockToolResult) {
        take(BlockPath(i, j, "tool_result"), b.Content);
      }
    }
  }
  for (size_t k = 0; k < out.request.Tools.size(); ++k) {
    runtime::ToolSpec& t = out.request.Tools[k];
    take(ToolPath(k, "name"), t.Name);
    take(ToolPath(k, "description"), t.Description);
    take(ToolPath(k, "input_schema"), t.InputSchema);
  }
  return out;
}

std::shared_ptr<runtime::Provider> GuardProvider(std::shared_ptr<runtime::Provider> base,
                                                 std::shared_ptr<const EgressGuard> guard, EgressMeta meta) {
  if (!base || !guard) return base;
  if (meta.destination.provider.empty()) meta.destination.provider = base->Name();
  return std::make_shared<GuardedProvider>(std::move(base), std::move(guard), std::move(meta));
}

}  // namespace velmar::egressguard
