// HandlerPool: the threads that run blocking request handlers, a
// base::TaskPool (see there for its growth, idle end and thread safety).
#pragma once

#include "base/task_pool.h"

namespace velmar::httpserver {

using HandlerPoolOptions = base::TaskPoolOptions;
using HandlerPool = base::TaskPool;

}  // namespace velmar::httpserver
