/*
 * Merges the context accounting of one breakdown into another, so that figures from several can be
 * totalled in one.
 */
#include "runtime/turn.h"

namespace velmar::runtime {

void ContextBreakdown::Add(const ContextBreakdown& o) {
  request_count += o.request_count;
  system_prompt_tokens += o.system_prompt_tokens;
  brain_context_tokens += o.brain_context_tokens;
  history_tokens += o.history_tokens;
  tool_result_tokens += o.tool_result_tokens;
  current_input_tokens += o.current_input_tokens;
  request_total_tokens += o.request_total_tokens;
  provider_input_tokens += o.provider_input_tokens;
  provider_output_tokens += o.provider_output_tokens;
  stdin_bytes += o.stdin_bytes;
  handoff_bytes += o.handoff_bytes;
  brain_context_bytes += o.brain_context_bytes;
  // Text fields are replaced only by a non-empty value, so the latest known one stays.
  if (!o.provider.empty()) provider = o.provider;
  if (!o.rotation_reason.empty()) rotation_reason = o.rotation_reason;
  for (const auto& [k, v] : o.brain_section_tokens) brain_section_tokens[k] += v;
  for (const auto& [k, v] : o.extra) extra[k] = v;
  // Traces are appended in order. o must be another object, since a vector cannot insert its own
  // range.
  message_traces.insert(message_traces.end(), o.message_traces.begin(), o.message_traces.end());
}

}  // namespace velmar::runtime
