// What the proxy's connections cost in file descriptors: whether a max_connections fits
// under the process's limit, and the one a limit allows when none is configured.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Whether `maxConnections` fits under `fileLimit` (host_os::RaiseFileLimit's answer); a
// connection that cannot open its descriptors would fail every session mid-way instead.
bool ConnectionsFit(uint32_t maxConnections, uint64_t fileLimit, std::string& error);

// The max_connections a descriptor limit allows, counting each connection at its most:
// its two sockets and the spool file of a message it holds. Always fits (at least 1,
// at most the setting's bound); where no limit applies (Windows), a fixed number
// (kMaxConnectionsWithoutFileLimit, config.h).
uint32_t MaxConnectionsFor(uint64_t fileLimit);

}  // namespace host
