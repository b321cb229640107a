#include "host/platform/notify.h"

namespace host_os {

// Windows has no such service manager protocol; a service wrapper reports state itself.
bool Notify(std::string_view) noexcept { return false; }
void NotifyReady() noexcept {}
void NotifyStopping() noexcept {}

}  // namespace host_os
