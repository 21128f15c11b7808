// The proxy's process: listening, worker threads and shutdown.
#pragma once

#include "options.h"

namespace zx::serve {

// Runs the proxy until SIGTERM or SIGINT; returns the command's exit status.
int run_proxy(const ServeOptions& options);

}  // namespace zx::serve
