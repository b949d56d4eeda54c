// Credentials out of URLs before a URL is shown. Error texts and logs quote
// the address they failed on, and an address may carry a password in its
// user information ("http://user:pw@host") or a key in a query or fragment
// value ("?api_key=...", "#access_token=..."). Every text that quotes a URL
// goes through here, so one rule decides what is masked. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base {

// What stands in for a removed credential. Bracketed: an email pattern
// (name@host) does not take the masked user information for an address, and
// Markdown (the chat shows error texts) does not take it for emphasis.
inline constexpr std::string_view kRedactedMask = "[REDACTED]";

// The URL with its whole user information, and the value of each query or
// fragment parameter whose name looks like a credential, replaced by
// kRedactedMask. The rest is kept byte for byte. A URL without "scheme://" is
// read as curl reads one (the authority first), so "user:pw@host/x" is masked
// too.
std::string RedactURL(std::string_view url);

// Every "scheme://..." run of a free text (an error text, a child's output)
// redacted as by RedactURL; a run ends at white space, a quote, '<', '>' or a
// control character.
std::string RedactURLsInText(std::string_view text);

// Whether a parameter name looks like it holds a key, token, secret,
// password or signature ("api_key", "X-Amz-Signature", "sig", "pwd").
bool IsCredentialParamName(std::string_view name);

}  // namespace velmar::base
