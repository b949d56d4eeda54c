// Error texts leave the daemon as replies, events, stored rows and log lines,
// and a failed model call or child may quote what it was given: an address
// with its credentials, a key echoed by a service. Before such a text is
// published or stored it gets the masking a request text gets. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::egressguard {

// URLs redacted (base::RedactURLsInText), then whatever the guard's scanner
// finds in a request text (keys, tokens, private keys, credential
// addresses, email addresses) replaced by its placeholder.
std::string MaskErrorText(std::string_view text);

// The error with its text masked; its kinds stay (Is() answers as before).
// The error itself when there is nothing to mask.
base::Error MaskError(const base::Error& err);

}  // namespace velmar::egressguard
