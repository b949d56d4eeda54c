// The client side of the login link: `velmar -login-link` asks the daemon
// that runs for a home folder (found through its daemon.json and token file)
// for a fresh single-use code and builds the link that opens the web user
// interface with it. Any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmar::server {

// "http://<addr>/#velmar-login=<code>" for the daemon of home (an empty home
// means the user's home folder). Errors begin "login link: ".
base::Result<std::string> FreshLoginLink(const base::Context& ctx, const std::string& home);

}  // namespace velmar::server
