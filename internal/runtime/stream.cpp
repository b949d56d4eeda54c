/*
 * Pushes turn events into a queue and breaks finished assistant messages into the start, delta and
 * end events of a live reply. A null sink counts as success, so callers need no check of their
 * own.
 */
#include "runtime/stream.h"

namespace velmar::runtime {

using base::Error;

Error StreamSend(const base::Context& ctx, const Sink& sink, StreamEvent event) {
  if (!sink) return Error();
  return sink->Push(ctx, std::move(event));
}

Error StreamFromMessages(const base::Context& ctx, const Sink& sink, const std::vector<Message>& messages) {
  if (!sink) return Error();
  for (const Message& m : messages) {
    if (m.role != kRoleAssistant) continue;
    VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, StreamEvent{std::string(kStreamMessageStart)}));
    for (const ContentBlock& b : m.content) {
      // Empty text gives no event, and block types other than text and tool use are passed over.
      if (b.type == kBlockText && !b.text.empty()) {
        StreamEvent e{std::string(kStreamTextDelta)};
        e.text = b.text;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(e)));
      } else if (b.type == kBlockToolUse) {
        StreamEvent start{std::string(kStreamToolUseStart)};
        start.id = b.id;
        start.name = b.name;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(start)));
        // The input travels whole with the end event; no input deltas are sent.
        StreamEvent end{std::string(kStreamToolUseEnd)};
        end.id = b.id;
        end.name = b.name;
        end.input = b.input;
        VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, std::move(end)));
      }
    }
    VELMAR_RETURN_IF_ERROR(StreamSend(ctx, sink, StreamEvent{std::string(kStreamMessageEnd)}));
  }
  return Error();
}

}  // namespace velmar::runtime
