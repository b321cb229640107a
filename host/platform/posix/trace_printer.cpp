// The Linux tracing session: libkytrace's controller interface.
#include "host/trace_printer.h"

#include <vector>

#include "host/log.h"
#include "host/trace_format.h"
#include "trace_session.h"

namespace host {
namespace {

uint64_t g_logger = 0;  // set and cleared on the main thread only

void PrintEvent(void*, uint64_t, uint32_t, const KyphGuid* guid, uint16_t number,
                const KytArgument* arguments, uint32_t count) {
    try {
        std::vector<TraceArgument> args;
        for (uint32_t i = 0; i < count; ++i) args.push_back({arguments[i].data, arguments[i].size});
        Logger::Instance().Write(LogLevel::Info, FormatTraceEvent(*guid, number, args.data(), args.size()));
    } catch (...) {
        // A trace line lost is not worth unwinding into the tracing service.
    }
}

}  // namespace

bool StartTracePrinter(const TraceRequest& request, std::string& error) {
    g_logger = KytStartSession(request.level, request.flags, &PrintEvent, nullptr);
    if (g_logger == 0) {
        error = "the tracing session could not be started";
        return false;
    }
    return true;
}

void StopTracePrinter() {
    if (g_logger != 0) KytStopSession(g_logger);
    g_logger = 0;
}

}  // namespace host
