// SseScanner: reads server-sent events from a byte stream. Shared by the
// model providers.
//
// Lines end at LF; the LF and any CRs before it are dropped, so CRLF streams
// read like LF streams. A line may be of any length and may arrive split
// over any number of reads. Lines starting with ":" are comments; "event"
// names the event, "data" adds a data line (joined with LF); other fields are
// ignored; an empty line ends an event that has a name or data. At the end of
// the stream a pending event is still delivered, even without a blank line.
//
// One scanner belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/http_client.h"

namespace velmar::provider {

struct SseEvent {
  std::string event;  // the frame's event field ("" when none)
  std::string data;   // its data lines joined with LF
};

class SseScanner {
 public:
  explicit SseScanner(ByteReader& reader) : reader_(reader) {}

  // Fills out with the next complete event and returns true; returns false at
  // the end of the stream. A read error of the stream is returned as is.
  base::Result<bool> Next(SseEvent& out);

 private:
  // The next line without its line end, or false at the end of the stream.
  base::Result<bool> NextLine(std::string_view& line);

  ByteReader& reader_;
  // Unconsumed bytes: a view into the reader's last piece while whole lines
  // are read straight from it, or into carry_ once a line spans pieces.
  std::string_view view_;
  std::string carry_;
  size_t scanned_ = 0;  // leading bytes of view_ known to hold no LF
  bool eof_ = false;
};

}  // namespace velmar::provider
