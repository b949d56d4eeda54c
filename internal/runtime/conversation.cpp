/*
 * Fills in content blocks and messages by kind, and converts plain message vectors to and from the
 * shared, immutable form a MessageList holds. Each block factory sets only the fields its type
 * uses; the others keep their defaults.
 */
#include "runtime/conversation.h"

namespace velmar::runtime {

ContentBlock ContentBlock::TextBlock(std::string text) {
  ContentBlock b;
  b.type = std::string(kBlockText);
  b.text = std::move(text);
  return b;
}

ContentBlock ContentBlock::ToolUse(std::string id, std::string name, std::string input) {
  ContentBlock b;
  b.type = std::string(kBlockToolUse);
  b.id = std::move(id);
  b.name = std::move(name);
  b.input = std::move(input);
  return b;
}

ContentBlock ContentBlock::ToolResult(std::string tool_use_id, std::string content, bool is_error) {
  ContentBlock b;
  b.type = std::string(kBlockToolResult);
  b.tool_use_id = std::move(tool_use_id);
  b.content = std::move(content);
  b.is_error = is_error;
  return b;
}

Message Message::UserText(std::string text) {
  Message m;
  m.role = std::string(kRoleUser);
  m.content.push_back(ContentBlock::TextBlock(std::move(text)));
  return m;
}

// The vector is taken by value, so each message's texts can be moved into its shared record.
MessageList::MessageList(std::vector<Message> messages) {
  items_.reserve(messages.size());
  for (Message& m : messages) items_.push_back(std::make_shared<const Message>(std::move(m)));
}

// Elements of an initializer_list are const, so each message has to be copied here.
MessageList::MessageList(std::initializer_list<Message> messages) {
  items_.reserve(messages.size());
  for (const Message& m : messages) items_.push_back(std::make_shared<const Message>(m));
}

std::vector<Message> MessageList::ToVector() const {
  std::vector<Message> out;
  out.reserve(items_.size());
  for (const auto& m : items_) out.push_back(*m);
  return out;
}

}  // namespace velmar::runtime
