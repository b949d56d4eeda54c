// The process-wide class registry, filled once while the program starts.
#pragma once

#include <cstdio>

#include "agents/classes/registry.h"
#include "base/error.h"

namespace velmar::classes {

// Fills the process-wide registry from what is compiled into the program:
// the class texts (a missing one is an error, and nothing is registered),
// the built-in classes (each of their skills must be embedded), then the
// persona library, which reports on log ("agency: ..."). Call once, before
// any thread reads ProcessRegistry(); a second call fails.
base::Error RegisterBuiltinsAndPersonas(std::FILE* log = stderr);

// The registry RegisterBuiltinsAndPersonas filled. Reading it before then is
// a programming error and stops the program.
const Registry& ProcessRegistry();
// The same, or null before start-up filled it (for readers that can do
// without classes, such as the validation of a workflow's assignees).
const Registry* ProcessRegistryIfFilled();

}  // namespace velmar::classes
