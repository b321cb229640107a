// --trace: a tracing session whose events are printed to the log, one line each.
#pragma once

#include <string>

#include "host/config.h"

namespace host {

// False, with the reason, where the platform offers no tracing session to the proxy.
bool StartTracePrinter(const TraceRequest& request, std::string& error);
void StopTracePrinter();

}  // namespace host
