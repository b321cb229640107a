#include "host/descriptors.h"

#include <algorithm>

#include "host/call_pool.h"
#include "host/config.h"
#include "host/platform/process.h"

namespace host {
namespace {

// What one connection holds open: the client's and the server's sockets (2). A scan adds
// the plug-in's spool file and the scanner's: for clamd the file read again, the socket and
// the exchange's own io_context (6 in all), for a command the pipe's two ends and the
// child's pidfd (4); scans run on the call threads, so no more run at once than there are.
constexpr uint64_t kDescriptorsPerConnection = 2;
constexpr uint64_t kDescriptorsPerScan = 6;
// A connection at its most: its sockets and the spool file of a message it holds while no
// scan runs for it. The default counts this, so that it holds whatever the sessions do.
constexpr uint64_t kMostDescriptorsPerConnection = 3;
// Besides the connections: the listeners, the log, the metrics endpoint, the plug-in's
// and the C library's own.
constexpr uint64_t kReservedDescriptors = 32;

uint64_t Needed(uint64_t connections, uint64_t perConnection) {
    const uint64_t scans = std::min<uint64_t>(connections, CallPool::kDefaultThreads);
    return connections * perConnection + scans * kDescriptorsPerScan + kReservedDescriptors;
}

}  // namespace

bool ConnectionsFit(uint32_t maxConnections, uint64_t fileLimit, std::string& error) {
    const uint64_t needed = Needed(maxConnections, kDescriptorsPerConnection);
    if (needed <= fileLimit) return true;
    error = "max_connections " + std::to_string(maxConnections) + " needs about " + std::to_string(needed) +
            " file descriptors; the limit is " + std::to_string(fileLimit) +
            " (raise it with ulimit -n or LimitNOFILE=)";
    return false;
}

uint32_t MaxConnectionsFor(uint64_t fileLimit) {
    if (fileLimit == host_os::kNoFileLimit) return kMaxConnectionsWithoutFileLimit;
    // Up to the call threads' number every connection may be scanning; beyond it only
    // that many scans run at once.
    const uint64_t perScanning = kMostDescriptorsPerConnection + kDescriptorsPerScan;
    const uint64_t threads = CallPool::kDefaultThreads;
    uint64_t connections = 0;
    if (fileLimit >= Needed(threads, kMostDescriptorsPerConnection)) {
        connections =
            (fileLimit - threads * kDescriptorsPerScan - kReservedDescriptors) / kMostDescriptorsPerConnection;
    } else if (fileLimit > kReservedDescriptors) {
        connections = (fileLimit - kReservedDescriptors) / perScanning;
    }
    return static_cast<uint32_t>(std::clamp<uint64_t>(connections, 1, kMaxConnectionsSetting));
}

}  // namespace host
