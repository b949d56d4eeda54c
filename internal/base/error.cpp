/*
 * Builds and reads the chains of immutable nodes behind Error. The factories allocate a new node
 * that shares the cause's node, so wrapping never alters an error that someone else holds, and the
 * readers treat a null node as no error. A message is composed once, when its node is made; only
 * Is follows the cause links.
 */
#include "base/error.h"

#include <cstdio>

namespace velmar::base {

namespace {
// Message returns a reference, so the no-error case needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr}));
}

Error Error::Of(const ErrorKind& kind) {
  return Error(std::make_shared<const Node>(Node{std::string(kind.text), &kind, nullptr}));
}

Error Error::Of(const ErrorKind& kind, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), &kind, nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix);
  text.append(": ");
  text.append(cause.Message());
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, cause.node_}));
}

// Unlike Wrap, this yields an error even when cause is empty; the chain then ends here.
Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, cause.node_}));
}

Error Error::OfWithCause(const ErrorKind& kind, std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), &kind, cause.node_}));
}

const std::string& Error::Message() const { return node_ ? node_->text : kEmpty; }

const ErrorKind* Error::Kind() const { return node_ ? node_->kind : nullptr; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const ErrorKind& kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == &kind) return true;
  }
  return false;
}

namespace detail {
void MustFailed(const Error& err, const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s failed: %s\n", file, line, expr, err.Message().c_str());
  std::abort();
}
}  // namespace detail

}  // namespace velmar::base
