// The conversation records every component that talks to a language model
// shares: content blocks, messages and their shared-message list, usage.
//
// Records are plain values (copy freely); a request's messages are a
// MessageList of shared immutable messages, so a request over a long history
// copies no texts. Raw JSON fields (tool inputs) hold compact valid JSON
// text, written out verbatim.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::runtime {

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";

inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";

struct ContentBlock {
  std::string type{};
  std::string text{};       // "text"
  std::string id{};         // "tool_use": the call id
  std::string name{};       // "tool_use": the tool name
  std::string input{};      // "tool_use": raw JSON object, kept byte for byte
  std::string tool_use_id{};  // "tool_result": the answered call id
  std::string content{};    // "tool_result": the result text
  bool is_error = false;     // "tool_result"

  static ContentBlock TextBlock(std::string text);
  static ContentBlock ToolUse(std::string id, std::string name, std::string input);
  static ContentBlock ToolResult(std::string tool_use_id, std::string content, bool is_error);
};

struct Message {
  std::string role{};
  std::vector<ContentBlock> content{};
  std::string reasoning{};
  std::string source{};
  int64_t created_at = 0;  // Unix milliseconds; 0 = not stamped yet

  static Message UserText(std::string text);
};

// A list of messages whose elements are immutable and shared: copying the
// list, or putting one of its messages into another list, copies a pointer,
// never texts. A holder of a message's pointer may therefore rely on the
// message never changing (the egress guard keeps what it found per message).
// Elements are read through const references only; to change one, put a new
// message in its place (Set). A plain std::vector<Message> converts either
// way (the conversion to a vector copies every message).
// Thread-safety: const methods may be called from many threads; anything
// else needs external synchronisation. Shared messages may be read from any
// thread.
class MessageList {
 public:
  using Shared = std::shared_ptr<const Message>;
  using value_type = Message;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Message&;
  using const_reference = const Message&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Shared>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++at_; return old; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { auto old = *this; --at_; return old; }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    std::vector<Shared>::const_iterator at_{};
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  MessageList() = default;
  MessageList(std::vector<Message> messages);  // NOLINT(google-explicit-constructor): plain lists convert
  MessageList(std::initializer_list<Message> messages);
  template <std::input_iterator It>
  MessageList(It first, It last) {
    for (; first != last; ++first) push_back(Message(*first));
  }
  operator std::vector<Message>() const { return ToVector(); }  // NOLINT(google-explicit-constructor)
  std::vector<Message> ToVector() const;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Message& operator[](size_t i) const { return *items_[i]; }
  const Message& at(size_t i) const { return *items_.at(i); }
  const Message& front() const { return *items_.front(); }
  const Message& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // The shared message at i (never null).
  const Shared& SharedAt(size_t i) const { return items_[i]; }

  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  void pop_back() { items_.pop_back(); }
  // Keeps the first n messages (n not above size()).
  void Truncate(size_t n) { items_.resize(n < items_.size() ? n : items_.size()); }
  void push_back(Message m) { items_.push_back(std::make_shared<const Message>(std::move(m))); }
  // A null pointer is stored as an empty message.
  void push_back(Shared m) { items_.push_back(m ? std::move(m) : std::make_shared<const Message>()); }
  template <typename... Args>
  const Message& emplace_back(Args&&... args) {
    items_.push_back(std::make_shared<const Message>(std::forward<Args>(args)...));
    return *items_.back();
  }
  void Set(size_t i, Message m) { items_[i] = std::make_shared<const Message>(std::move(m)); }
  void Set(size_t i, Shared m) { items_[i] = m ? std::move(m) : std::make_shared<const Message>(); }

 private:
  std::vector<Shared> items_;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

}  // namespace velmar::runtime
