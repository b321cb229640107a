// Windows: the plug-in's events go to the system's event tracing, read with its own tools.
#include "host/trace_printer.h"

namespace host {

bool StartTracePrinter(const TraceRequest&, std::string& error) {
    error = "--trace is for Linux; on Windows start an event tracing session for the plug-in's provider";
    return false;
}

void StopTracePrinter() {}

}  // namespace host
