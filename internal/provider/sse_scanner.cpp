/*
 * Splits a byte stream into lines and gathers the lines into events. Next pulls one line at a time
 * from NextLine, which does the reading and moves view_, carry_ and scanned_. The line it gets
 * points into the reader's piece or into carry_, so it must be used up before NextLine is called
 * again.
 */
#include "provider/sse_scanner.h"

#include <cstring>

namespace velmar::provider {

base::Result<bool> SseScanner::NextLine(std::string_view& line) {
  for (;;) {
    const void* lf = scanned_ < view_.size() ? std::memchr(view_.data() + scanned_, '\n', view_.size() - scanned_)
                                             : nullptr;
    if (lf != nullptr || (eof_ && !view_.empty())) {
      size_t len = lf ? static_cast<size_t>(static_cast<const char*>(lf) - view_.data()) : view_.size();
      line = view_.substr(0, len);
      view_.remove_prefix(lf ? len + 1 : len);
      scanned_ = 0;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    if (eof_) return false;
    // After an append the search resumes at this offset: with "da" held and "ta: 1\n" read, memchr
    // starts at index 2 instead of going over the held bytes again.
    scanned_ = view_.size();
    // Keep the partial line: compact it to the front of carry_, or copy it
    // there when it still lies in the reader's piece.
    bool in_carry = !carry_.empty() && view_.data() >= carry_.data() && view_.data() <= carry_.data() + carry_.size();
    if (view_.empty()) {
      carry_.clear();
    } else if (in_carry) {
      carry_.erase(0, static_cast<size_t>(view_.data() - carry_.data()));
    } else {
      carry_.assign(view_);
    }
    view_ = std::string_view();
    auto piece = VELMAR_TRY(reader_.Read());
    if (piece.empty()) {
      eof_ = true;
      // scanned_ still equals the length of this rest, so the next pass skips the search and hands
      // it out as the last line.
      view_ = carry_;
    } else if (carry_.empty()) {
      view_ = piece;
    } else {
      carry_.append(piece);
      view_ = carry_;
    }
  }
}

base::Result<bool> SseScanner::Next(SseEvent& out) {
  out.event.clear();
  out.data.clear();
  // Counted apart from out.data because a lone "data:" line makes an event whose data is empty.
  size_t data_lines = 0;
  std::string_view line;
  for (;;) {
    auto more = VELMAR_TRY(NextLine(line));
    if (!more) return !out.event.empty() || data_lines > 0;
    if (line.empty()) {
      if (!out.event.empty() || data_lines > 0) return true;
      continue;
    }
    if (line.front() == ':') continue;  // comment
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
      out.event.assign(value);
    } else if (field == "data") {
      if (data_lines++ > 0) out.data.push_back('\n');
      out.data.append(value);
    }
  }
}

}  // namespace velmar::provider
