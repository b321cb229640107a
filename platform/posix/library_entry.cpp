// The shared object's load and unload hooks, where the platform has no DllMain.
#include "platform/library_entry.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() { platform::OnProcessAttach(); }

__attribute__((destructor)) void LibraryUnloading() { platform::OnProcessDetach(); }

}  // namespace
