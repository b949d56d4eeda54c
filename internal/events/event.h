// Event: one thing that happened, as published on the event bus.
//
// An event is a value. Its payload bytes are shared read-only between the
// sink's output and every subscriber, so copying an event never copies the
// payload and nobody may modify it once published.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::events {

// Raw JSON text of exactly one value (or empty), embedded verbatim in the
// event's JSON. The publisher is responsible for handing valid JSON.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::string json) {
    if (!json.empty()) bytes_ = std::make_shared<const std::string>(std::move(json));
  }
  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  bool empty() const { return bytes_ == nullptr; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct Event {
  std::string tenant_id;  // the tenant or agent the event belongs to
  std::string actor_id;   // who caused it; may be empty
  std::string type;       // dotted lower-case name such as "turn.started"
  Payload payload;
  int64_t at_unix_nanos = 0;  // when the publisher created the event
};

// The event's JSON: {"tenant_id","actor_id"?,"type","payload"?,"at"} with the
// time as RFC 3339 (nanoseconds, trailing zeros dropped) in the local zone.
// Fails when the payload is not valid JSON.
base::Result<std::string> MarshalEvent(const Event& event);

// One published event as its subscribers hold it: a single immutable copy
// shared by all of them, whose JSON is encoded at most once, by the first
// reader that asks. Thread-safe.
class SharedEvent {
 public:
  explicit SharedEvent(Event event) : event_(std::move(event)) {}
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;

  const Event& event() const { return event_; }
  // MarshalEvent of the event; null when it does not encode.
  const std::string* Json() const;

 private:
  const Event event_;
  mutable std::once_flag json_once_;
  mutable std::optional<std::string> json_;  // written once under json_once_
};

// An event stamped with the current time.
Event NewEvent(std::string tenant_id, std::string actor_id, std::string type, Payload payload);

}  // namespace velmar::events
