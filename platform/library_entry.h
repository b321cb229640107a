// The library's load and unload notifications. The platform's entry point
// (DllMain on Windows, constructor and destructor functions elsewhere) calls
// these, which the plug-in defines; nothing else is done on thread attach or detach.
#pragma once

namespace platform {

void OnProcessAttach() noexcept;
void OnProcessDetach() noexcept;

}  // namespace platform
