// Readiness and stopping notices to the service manager (systemd's notify protocol):
// one datagram to the socket named by $NOTIFY_SOCKET. Without that variable, and on
// Windows, they do nothing.
#pragma once

#include <string_view>

namespace host_os {

// Sends `state` (e.g. "READY=1") to $NOTIFY_SOCKET; true when it was sent.
bool Notify(std::string_view state) noexcept;

// Once every listener is bound: the unit counts as started.
void NotifyReady() noexcept;
// At the start of the polite shutdown; sent once however often it is called.
void NotifyStopping() noexcept;

}  // namespace host_os
