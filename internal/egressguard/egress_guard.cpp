#include "egressguard/egress_guard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <openssl/evp.h>

#include "base/crypto.h"

#include "egressguard/error_masking.h"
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

// ---- Chat requests, field by field -----------------------------------------
// Masking one field depends on the mode and its text alone; only the path
// names where a finding was. A request is checked as its parts (system text,
// each message, each tool) and put together again, so a guarded provider can
// keep the result per part and check again only what it has not seen.

constexpr std::string_view kLeafText = "text";
constexpr std::string_view kLeafToolInput = "tool_input";
constexpr std::string_view kLeafToolResult = "tool_result";

// The checked leaf of a block; empty for blocks without a checked text.
std::string_view BlockLeaf(const runtime::ContentBlock& b) {
  if (b.type == runtime::kBlockText) return kLeafText;
  if (b.type == runtime::kBlockToolUse) return kLeafToolInput;
  if (b.type == runtime::kBlockToolResult) return kLeafToolResult;
  return {};
}

std::string& BlockField(runtime::ContentBlock& b, std::string_view leaf) {
  if (leaf == kLeafText) return b.text;
  if (leaf == kLeafToolInput) return b.input;
  return b.content;
}

const std::string& BlockField(const runtime::ContentBlock& b, std::string_view leaf) {
  if (leaf == kLeafText) return b.text;
  if (leaf == kLeafToolInput) return b.input;
  return b.content;
}

// Findings of one field, their source layers not yet set.
struct FieldFindings {
  size_t block = 0;       // messages: the block; tools: 0 name, 1 description, 2 input schema
  std::string_view leaf;  // messages only
  std::vector<EgressFinding> findings;
};

// One message checked: its masked form (the message itself when nothing
// changed), the findings of its fields and their merged decision.
struct MessageCheck {
  runtime::MessageList::Shared masked;
  std::vector<FieldFindings> found;
  std::string decision{kDecisionAllow};
  bool clean = true;  // sent as it is, allowed, nothing found: adds nothing to a report
};

MessageCheck CheckMessage(const std::string& mode, const runtime::MessageList::Shared& message) {
  MessageCheck out;
  std::optional<runtime::Message> copy;
  const auto& blocks = message->content;
  for (size_t j = 0; j < blocks.size(); ++j) {
    std::string_view leaf = BlockLeaf(blocks[j]);
    if (leaf.empty()) continue;
    const std::string& text = BlockField(blocks[j], leaf);
    MaskResult r = leaf == kLeafToolInput ? detail::MaskJsonText(mode, "", text) : detail::MaskText(mode, "", text);
    out.decision = std::string(detail::MergeDecision(out.decision, r.decision));
    if (!r.findings.empty()) out.found.push_back(FieldFindings{j, leaf, std::move(r.findings)});
    if (r.text != text) {
      if (!copy) copy = *message;
      BlockField(copy->content[j], leaf) = std::move(r.text);
    }
  }
  out.masked = copy ? std::make_shared<const runtime::Message>(std::move(*copy)) : message;
  out.clean = !copy && out.found.empty() && out.decision == kDecisionAllow;
  return out;
}

// One text field (the system text, or one field of a tool) checked.
struct TextCheck {
  std::string masked;  // empty when the text needs no change (most texts): no second copy is kept
  bool unchanged = false;
  std::vector<EgressFinding> findings;
  std::string decision;

  const std::string& MaskedOf(const std::string& text) const { return unchanged ? text : masked; }
};

enum class TextKind : char { kSystem = 's', kToolName = 'n', kToolDescription = 'd', kToolSchema = 'j' };

TextCheck CheckText(const std::string& mode, TextKind kind, const std::string& text) {
  MaskResult r = kind == TextKind::kToolSchema ? detail::MaskJsonText(mode, "", text) : detail::MaskText(mode, "", text);
  if (r.text == text) return TextCheck{{}, true, std::move(r.findings), std::move(r.decision)};
  return TextCheck{std::move(r.text), false, std::move(r.findings), std::move(r.decision)};
}

// The checked parts of one request, in request order.
struct RequestChecks {
  std::shared_ptr<const TextCheck> system;
  // The messages that are not clean, by ascending index; every other message
  // is sent as it is and reports nothing. Most of a long history is clean,
  // so it costs no look at its checks.
  std::vector<std::pair<size_t, std::shared_ptr<const MessageCheck>>> messages;
  std::vector<std::array<std::shared_ptr<const TextCheck>, 3>> tools;  // name, description, input schema
};

// 0..n-1 in the byte order of their decimal forms (0, 1, 10, 11, 2, ...),
// which is the order of the field paths that hold them.
std::vector<size_t> DecimalOrder(size_t n) {
  std::vector<size_t> out;
  out.reserve(n);
  if (n == 0) return out;
  out.push_back(0);  // "0" has no longer form after it
  const size_t last = n - 1;
  size_t cur = 1;
  for (size_t emitted = 0; emitted < last; ++emitted) {
    out.push_back(cur);
    if (cur <= last / 10) {
      cur *= 10;  // the next form is one digit longer
    } else {
      while (cur % 10 == 9 || cur + 1 > last) cur /= 10;  // climb out of finished subtrees
      ++cur;
    }
  }
  return out;
}

// SHA-256 over "path NUL text NUL" of every field in ascending path order,
// the same digest as the bundle's request hash, without building the input.
class FieldHasher {
 public:
  FieldHasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~FieldHasher() { EVP_MD_CTX_free(ctx_); }
  FieldHasher(const FieldHasher&) = delete;
  FieldHasher& operator=(const FieldHasher&) = delete;

  void Add(std::string_view path, std::string_view text) {
    static const char kZero = '\0';
    EVP_DigestUpdate(ctx_, path.data(), path.size());
    EVP_DigestUpdate(ctx_, &kZero, 1);
    EVP_DigestUpdate(ctx_, text.data(), text.size());
    EVP_DigestUpdate(ctx_, &kZero, 1);
  }
  std::string Hex16() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) std::abort();
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)).substr(0, 16);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Paths are built by appending to one buffer: a request has a path per
// block, and a formatting call for each was a tenth of a long turn's cost.
void AppendNumber(std::string& out, size_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// "message.I.content." into out (replacing what it held).
void MessagePrefix(std::string& out, size_t message) {
  out.assign("message.");
  AppendNumber(out, message);
  out.append(".content.");
}

std::string BlockPath(size_t message, size_t block, std::string_view leaf) {
  std::string path;
  path.reserve(40);
  MessagePrefix(path, message);
  AppendNumber(path, block);
  path.push_back('.');
  path.append(leaf);
  return path;
}

constexpr std::string_view kToolLeaves[3] = {"name", "description", "input_schema"};

std::string ToolPath(size_t tool, std::string_view leaf) {
  std::string path("tool.");
  AppendNumber(path, tool);
  path.push_back('.');
  path.append(leaf);
  return path;
}

std::string RequestHash(const runtime::ChatRequest& req) {
  FieldHasher h;
  std::string path;
  std::vector<size_t> block_order;
  size_t block_order_of = 0;  // the block count block_order was made for
  for (size_t i : DecimalOrder(req.messages.size())) {
    const auto& blocks = req.messages[i].content;
    if (blocks.empty()) continue;
    if (block_order.empty() || block_order_of != blocks.size()) {
      block_order = DecimalOrder(blocks.size());
      block_order_of = blocks.size();
    }
    MessagePrefix(path, i);
    const size_t prefix = path.size();
    for (size_t j : block_order) {
      std::string_view leaf = BlockLeaf(blocks[j]);
      if (leaf.empty()) continue;
      path.resize(prefix);
      AppendNumber(path, j);
      path.push_back('.');
      path.append(leaf);
      h.Add(path, BlockField(blocks[j], leaf));
    }
  }
  h.Add("system", req.system);
  for (size_t k : DecimalOrder(req.tools.size())) {
    const runtime::ToolSpec& t = req.tools[k];
    h.Add(ToolPath(k, "description"), t.description);
    h.Add(ToolPath(k, "input_schema"), t.input_schema);
    h.Add(ToolPath(k, "name"), t.name);
  }
  return h.Hex16();
}

// The checked request and its report from the checked parts: masked texts
// in place, findings in ascending path order (as a bundle lists them), the
// merged decision, and the request hash when asked for.
CheckedChatRequest Assemble(const std::string& mode, const runtime::ChatRequest& req, const RequestChecks& checks,
                            bool with_hash) {
  CheckedChatRequest out;
  out.request.model = req.model;
  out.request.max_tokens = req.max_tokens;
  out.request.temperature = req.temperature;
  out.request.stream_sink = req.stream_sink;
  out.request.on_rewritten = req.on_rewritten;
  EgressReport& report = out.report;
  report.policy_mode = mode;
  // Views into the checks, which outlive this function's use of them.
  std::string_view decision = kDecisionAllow;
  auto merge = [&decision](std::string_view d) { decision = detail::MergeDecision(decision, d); };
  auto add = [&report](const std::vector<EgressFinding>& findings, const std::string& path) {
    for (const EgressFinding& f : findings) {
      report.findings.push_back(f);
      report.findings.back().source_layer = path;
    }
  };

  out.request.system = checks.system->MaskedOf(req.system);
  merge(checks.system->decision);
  add(checks.system->findings, "system");

  if (checks.messages.empty()) {
    out.request.messages = req.messages;
  } else {
    out.request.messages.reserve(req.messages.size());
    size_t next = 0;  // into checks.messages
    for (size_t i = 0; i < req.messages.size(); ++i) {
      if (next == checks.messages.size() || checks.messages[next].first != i) {
        out.request.messages.push_back(req.messages.SharedAt(i));
        continue;
      }
      const MessageCheck& m = *checks.messages[next++].second;
      out.request.messages.push_back(m.masked);
      merge(m.decision);
      for (const FieldFindings& f : m.found) add(f.findings, BlockPath(i, f.block, f.leaf));
    }
  }

  out.request.tools.reserve(checks.tools.size());
  for (size_t k = 0; k < checks.tools.size(); ++k) {
    const auto& parts = checks.tools[k];
    const runtime::ToolSpec& tool = req.tools[k];
    out.request.tools.push_back(runtime::ToolSpec{parts[0]->MaskedOf(tool.name), parts[1]->MaskedOf(tool.description),
                                                  parts[2]->MaskedOf(tool.input_schema)});
    for (size_t leaf = 0; leaf < 3; ++leaf) {
      merge(parts[leaf]->decision);
      add(parts[leaf]->findings, ToolPath(k, kToolLeaves[leaf]));
    }
  }

  report.decision = std::string(decision);
  auto by_path = [](const EgressFinding& a, const EgressFinding& b) { return a.source_layer < b.source_layer; };
  if (!std::is_sorted(report.findings.begin(), report.findings.end(), by_path)) {
    std::stable_sort(report.findings.begin(), report.findings.end(), by_path);
  }
  if (with_hash) report.request_hash = RequestHash(req);
  return out;
}

RequestChecks CheckAllParts(const std::string& mode, const runtime::ChatRequest& req) {
  RequestChecks checks;
  checks.system = std::make_shared<const TextCheck>(CheckText(mode, TextKind::kSystem, req.system));
  for (size_t i = 0; i < req.messages.size(); ++i) {
    auto check = std::make_shared<const MessageCheck>(CheckMessage(mode, req.messages.SharedAt(i)));
    if (!check->clean) checks.messages.emplace_back(i, std::move(check));
  }
  for (const runtime::ToolSpec& t : req.tools) {
    checks.tools.push_back({std::make_shared<const TextCheck>(CheckText(mode, TextKind::kToolName, t.name)),
                            std::make_shared<const TextCheck>(CheckText(mode, TextKind::kToolDescription, t.description)),
                            std::make_shared<const TextCheck>(CheckText(mode, TextKind::kToolSchema, t.input_schema))});
  }
  return checks;
}

// What a guarded provider keeps of earlier checks, so that a conversation
// sent again and again with a little more at its end is scanned only where
// it is new. Messages are kept by identity: a request's messages are shared
// and immutable, and each entry holds its message, so the address cannot be
// reused by another message while the entry lives and a message that was
// changed is a new message. Texts (system, tool fields) are kept by their
// whole content. Entries not used by the last kKeepCalls checks are dropped.
// Each conversation (keyed by its first message) also keeps its last
// request's messages and checks in order: the next request of it finds its
// earlier messages by one pointer comparison each, and only what is new goes
// to the per-message entries, so their upkeep follows what is new.
// Thread-safety: every method may be called from any thread (one mutex,
// never held while scanning).
class CheckCache {
 public:
  RequestChecks Check(const std::string& mode, const runtime::ChatRequest& req) {
    RequestChecks checks;
    checks.tools.resize(req.tools.size());
    std::vector<size_t> missing_messages;
    std::vector<std::pair<size_t, size_t>> missing_tool_fields;  // tool, leaf
    uint64_t call = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      call = ++calls_;
      checks.system = FindTextLocked(TextKind::kSystem, req.system, call);
      const Conversation* conv = nullptr;
      if (!req.messages.empty()) {
        auto c = conversations_.find(req.messages.SharedAt(0).get());
        if (c != conversations_.end()) {
          c->second.used = call;
          conv = &c->second;
        }
      }
      for (size_t i = 0; i < req.messages.size(); ++i) {
        if (conv != nullptr && i < conv->keys.size() && conv->keys[i] == req.messages.SharedAt(i)) {
          if (conv->checks[i]) checks.messages.emplace_back(i, conv->checks[i]);
          continue;
        }
        auto it = messages_.find(req.messages.SharedAt(i).get());
        if (it == messages_.end()) {
          missing_messages.push_back(i);
          continue;
        }
        it->second.used = call;
        if (!it->second.check->clean) checks.messages.emplace_back(i, it->second.check);
      }
      for (size_t k = 0; k < req.tools.size(); ++k) {
        for (size_t leaf = 0; leaf < 3; ++leaf) {
          checks.tools[k][leaf] = FindTextLocked(ToolKind(leaf), ToolField(req.tools[k], leaf), call);
          if (!checks.tools[k][leaf]) missing_tool_fields.emplace_back(k, leaf);
        }
      }
    }

    // Scanning happens outside the lock; two threads may scan the same part.
    bool system_missing = !checks.system;
    if (system_missing) checks.system = std::make_shared<const TextCheck>(CheckText(mode, TextKind::kSystem, req.system));
    std::vector<std::shared_ptr<const MessageCheck>> scanned;  // of missing_messages
    scanned.reserve(missing_messages.size());
    bool scanned_found = false;
    for (size_t k = 0; k < missing_messages.size(); ++k) {
      const size_t i = missing_messages[k];
      scanned.push_back(std::make_shared<const MessageCheck>(CheckMessage(mode, req.messages.SharedAt(i))));
      if (!scanned.back()->clean) {
        checks.messages.emplace_back(i, scanned.back());
        scanned_found = true;
      }
    }
    if (scanned_found) {
      std::sort(checks.messages.begin(), checks.messages.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    for (auto [k, leaf] : missing_tool_fields) {
      checks.tools[k][leaf] =
          std::make_shared<const TextCheck>(CheckText(mode, ToolKind(leaf), ToolField(req.tools[k], leaf)));
    }

    std::lock_guard<std::mutex> l(mu_);
    if (system_missing) StoreTextLocked(TextKind::kSystem, req.system, checks.system, call);
    for (size_t k = 0; k < missing_messages.size(); ++k) {
      const runtime::MessageList::Shared& key = req.messages.SharedAt(missing_messages[k]);
      messages_[key.get()] = MessageEntry{key, std::move(scanned[k]), call};
    }
    if (!req.messages.empty()) RememberConversationLocked(req, checks, call);
    for (auto [k, leaf] : missing_tool_fields) {
      StoreTextLocked(ToolKind(leaf), ToolField(req.tools[k], leaf), checks.tools[k][leaf], call);
    }
    EvictLocked();
    return checks;
  }

  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    std::unordered_map<const runtime::Message*, MessageEntry>().swap(messages_);
    std::unordered_map<std::string, TextEntry>().swap(texts_);
    std::unordered_map<const runtime::Message*, Conversation>().swap(conversations_);
  }

 private:
  static constexpr uint64_t kKeepCalls = 16;

  struct MessageEntry {
    runtime::MessageList::Shared key;  // keeps the message, and so its address, alive
    std::shared_ptr<const MessageCheck> check;
    uint64_t used = 0;
  };
  struct TextEntry {
    std::shared_ptr<const TextCheck> check;
    uint64_t used = 0;
  };
  // A conversation's last request: its messages (held, so their addresses
  // stay theirs) and their checks, index by index (null: clean).
  struct Conversation {
    std::vector<runtime::MessageList::Shared> keys;
    std::vector<std::shared_ptr<const MessageCheck>> checks;
    uint64_t used = 0;
  };

  // Keeps the common prefix with what was remembered and replaces the rest,
  // so a request that only appended costs only its new messages.
  void RememberConversationLocked(const runtime::ChatRequest& req, const RequestChecks& checks, uint64_t call) {
    Conversation& conv = conversations_[req.messages.SharedAt(0).get()];
    conv.used = call;
    size_t same = 0;
    const size_t n = std::min(conv.keys.size(), req.messages.size());
    while (same < n && conv.keys[same] == req.messages.SharedAt(same)) ++same;
    conv.keys.resize(same);
    conv.checks.resize(same);
    auto found = std::lower_bound(checks.messages.begin(), checks.messages.end(), same,
                                  [](const auto& entry, size_t index) { return entry.first < index; });
    for (size_t i = same; i < req.messages.size(); ++i) {
      conv.keys.push_back(req.messages.SharedAt(i));
      if (found != checks.messages.end() && found->first == i) {
        conv.checks.push_back((found++)->second);
      } else {
        conv.checks.push_back(nullptr);
      }
    }
  }

  static TextKind ToolKind(size_t leaf) {
    return leaf == 0 ? TextKind::kToolName : leaf == 1 ? TextKind::kToolDescription : TextKind::kToolSchema;
  }
  static const std::string& ToolField(const runtime::ToolSpec& t, size_t leaf) {
    return leaf == 0 ? t.name : leaf == 1 ? t.description : t.input_schema;
  }
  static std::string TextKey(TextKind kind, const std::string& text) {
    std::string key(1, static_cast<char>(kind));
    key += text;
    return key;
  }

  std::shared_ptr<const TextCheck> FindTextLocked(TextKind kind, const std::string& text, uint64_t call) {
    auto it = texts_.find(TextKey(kind, text));
    if (it == texts_.end()) return nullptr;
    it->second.used = call;
    return it->second.check;
  }
  void StoreTextLocked(TextKind kind, const std::string& text, std::shared_ptr<const TextCheck> check, uint64_t call) {
    texts_[TextKey(kind, text)] = TextEntry{std::move(check), call};
  }
  void EvictLocked() {
    std::erase_if(messages_, [&](const auto& e) { return e.second.used + kKeepCalls <= calls_; });
    std::erase_if(texts_, [&](const auto& e) { return e.second.used + kKeepCalls <= calls_; });
    std::erase_if(conversations_, [&](const auto& e) { return e.second.used + kKeepCalls <= calls_; });
  }

  std::mutex mu_;
  uint64_t calls_ = 0;                                                  // guarded by mu_
  std::unordered_map<const runtime::Message*, MessageEntry> messages_;  // guarded by mu_
  std::unordered_map<std::string, TextEntry> texts_;                    // guarded by mu_
  std::unordered_map<const runtime::Message*, Conversation> conversations_;  // guarded by mu_; by first message
};

bool NothingToAudit(const EgressReport& report) {
  return report.decision == kDecisionAllow && report.findings.empty();
}

// A failed call's text becomes the turn's error, which is replied, published
// and stored: it leaves masked, as the request did.
base::Result<runtime::ChatResponse> WithMaskedError(base::Result<runtime::ChatResponse> answer) {
  if (answer.ok()) return answer;
  base::Error masked = MaskError(answer.error());
  if (answer.has_value()) return base::Result<runtime::ChatResponse>(std::move(*answer), std::move(masked));
  return masked;
}

class GuardedProvider final : public runtime::Provider {
 public:
  GuardedProvider(std::shared_ptr<runtime::Provider> base, std::shared_ptr<const EgressGuard> guard, EgressMeta meta)
      : base_(std::move(base)), guard_(std::move(guard)), meta_(std::move(meta)),
        own_guard_(dynamic_cast<const Guard*>(guard_.get())) {}

  base::Result<runtime::ChatResponse> Chat(const base::Context& ctx, const runtime::ChatRequest& req) override {
    auto checked = VELMAR_TRY_WRAP(Check(ctx, req), "egress guard");
    if (meta_.report && !(meta_.report_audited_only && NothingToAudit(checked.report))) {
      // The hash covers every text of the request: made only for a report that is delivered.
      if (own_guard_ != nullptr) checked.report.request_hash = RequestHash(req);
      meta_.report(checked.report);
    }
    if (checked.report.Blocked()) return detail::BlockedError(checked.report, req);
    checked.request.on_rewritten = nullptr;
    if (req.on_rewritten) {
      req.on_rewritten(checked.request, [&](std::string_view text) { return Rewrite(ctx, text); });
    }
    return WithMaskedError(base_->Chat(ctx, checked.request));
  }

  std::string Name() const override { return base_->Name(); }

  void ReleaseMemory() override {
    cache_.Clear();
    base_->ReleaseMemory();
  }

 private:
  // The guard's own checks reuse what earlier calls found; any other guard
  // checks every call whole.
  base::Result<CheckedChatRequest> Check(const base::Context& ctx, const runtime::ChatRequest& req) {
    if (own_guard_ == nullptr) return guard_->CheckChatRequest(ctx, req, meta_);
    const std::string& mode = own_guard_->policy_mode();
    return Assemble(mode, req, cache_.Check(mode, req), /*with_hash=*/false);
  }

  // One more text masked as the request's texts are (for records of it).
  std::string Rewrite(const base::Context& ctx, std::string_view text) {
    EgressTextBundle bundle{std::map<std::string, std::string>{{"text", std::string(text)}}};
    auto checked = guard_->CheckTextBundle(ctx, bundle, meta_);
    if (!checked.ok() || !checked->bundle.fields) return {};  // nothing rather than the text in clear
    auto it = checked->bundle.fields->find("text");
    return it == checked->bundle.fields->end() ? std::string() : it->second;
  }

  const std::shared_ptr<runtime::Provider> base_;
  const std::shared_ptr<const EgressGuard> guard_;
  const EgressMeta meta_;
  const Guard* const own_guard_;  // guard_ when it is a Guard
  CheckCache cache_;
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
  return Assemble(mode_, req, CheckAllParts(mode_, req), /*with_hash=*/true);
}

std::shared_ptr<runtime::Provider> GuardProvider(std::shared_ptr<runtime::Provider> base,
                                                 std::shared_ptr<const EgressGuard> guard, EgressMeta meta) {
  if (!base || !guard) return base;
  if (meta.destination.provider.empty()) meta.destination.provider = base->Name();
  return std::make_shared<GuardedProvider>(std::move(base), std::move(guard), std::move(meta));
}

}  // namespace velmar::egressguard
