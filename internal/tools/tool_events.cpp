/*
 * Turns tool answers, events and times into the text that is sent or stored: JSON is dumped first
 * and escaped afterwards, and an event goes to the bus or else to the log.
 */
#include "tools/tool_events.h"

#include <ctime>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "events/event_bus.h"
#include "store/event_log.h"
#include "store/store.h"

namespace velmar::tools {

std::string ToolJson(const base::Json& map) { return base::EscapeHTMLInJSON(base::Dump(map)); }

std::string ToolJsonText(std::string_view json_text) { return base::EscapeHTMLInJSON(json_text); }

void PublishOrLogToolEvent(const base::Context& ctx, events::EventBus* bus, store::EventLog* log,
                           const std::string& tenant_id, const std::string& actor_id, const std::string& type,
                           const std::string& payload_json) {
  if (bus != nullptr) {
    bus->Publish(events::NewEvent(tenant_id, actor_id, type, events::Payload(payload_json)));
    return;
  }
  if (log != nullptr) (void)log->Append(store::WithTenantID(ctx, tenant_id), actor_id, type, payload_json);
}

std::string CompactUTCStamp(int64_t unix_nanos) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t seconds = unix_nanos / kNanosPerSecond;
  int64_t nanos = unix_nanos % kNanosPerSecond;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. Borrowing
  // a second repairs it: -1 gives seconds 0 and nanos -1, which become -1 and 999999999, printed
  // as 19691231T235959.999999999.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, nanos);
}

std::string PayloadTime(int64_t unix_nanos) { return base::FormatRFC3339Nano(unix_nanos, base::Zone::kUTC); }

}  // namespace velmar::tools
