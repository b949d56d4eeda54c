// The JSON forms of the conversation, stream, request and turn records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "runtime/conversation.h"
#include "runtime/provider.h"
#include "runtime/stream.h"
#include "runtime/tool.h"
#include "runtime/turn.h"

namespace velmar::runtime {

// Writers follow the key order and omission rules of the records; readers
// ignore unknown keys and read a null or missing content as no blocks.

void WriteJson(base::JsonWriter& w, const ContentBlock& b);
void WriteJson(base::JsonWriter& w, const Message& m);
void WriteJson(base::JsonWriter& w, const Usage& u);
void WriteJson(base::JsonWriter& w, const ToolSpec& t);
void WriteJson(base::JsonWriter& w, const StreamEvent& e);
void WriteJson(base::JsonWriter& w, const ChatResponse& r);
void WriteJson(base::JsonWriter& w, const ToolCallRecord& t);
void WriteJson(base::JsonWriter& w, const MessageTraceSegment& s);
void WriteJson(base::JsonWriter& w, const MessageTraceSummary& s);
void WriteJson(base::JsonWriter& w, const ContextBreakdown& c);
void WriteJson(base::JsonWriter& w, const TurnSummary& t);
void WriteJson(base::JsonWriter& w, const ChatRequest& r);  // the raw request of a trace

template <typename T>
std::string ToJson(const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

// Readers take the JSON text itself so raw inputs keep their bytes.
base::Result<ContentBlock> ParseContentBlock(std::string_view text);
base::Result<Message> ParseMessage(std::string_view text);
base::Result<ChatResponse> ParseChatResponse(std::string_view text);

}  // namespace velmar::runtime
