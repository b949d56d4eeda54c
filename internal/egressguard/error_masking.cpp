#include "egressguard/error_masking.h"

#include "base/url_redaction.h"
#include "egressguard/egress_report.h"
#include "egressguard/secret_masking.h"

namespace velmar::egressguard {

std::string MaskErrorText(std::string_view text) {
  const std::string redacted = base::RedactURLsInText(text);
  // The mode only chooses decisions; the masked text is the same in all.
  return detail::MaskText(kModeBalanced, "error", redacted).text;
}

base::Error MaskError(const base::Error& err) {
  if (!err) return err;
  std::string masked = MaskErrorText(err.Message());
  if (masked == err.Message()) return err;
  if (const base::ErrorKind* kind = err.Kind()) return base::Error::OfWithCause(*kind, std::move(masked), err);
  return base::Error::WithCause(std::move(masked), err);
}

}  // namespace velmar::egressguard
