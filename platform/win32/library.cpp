#include "platform/library.h"

#include <windows.h>

namespace platform {

namespace {
HMODULE Module(void* handle) noexcept { return static_cast<HMODULE>(handle); }

std::string SystemError(const char* what, DWORD code) {
    return std::string(what) + " failed with error " + std::to_string(code);
}
}  // namespace

bool Library::Open(const std::string& path) {
    Close();
    handle_ = ::LoadLibraryA(path.c_str());
    if (handle_ == nullptr) {
        error_ = SystemError("LoadLibraryA", ::GetLastError());
        return false;
    }
    error_.clear();
    return true;
}

bool Library::OpenBesideExecutable(const std::string& fileName) {
    char self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
    if (length == 0 || length >= sizeof self) {
        error_ = SystemError("GetModuleFileNameA", ::GetLastError());
        return false;
    }
    std::string folder(self, length);
    folder.erase(folder.find_last_of("\\/") + 1);
    return Open(folder + fileName);
}

void Library::Close() noexcept {
    if (handle_ != nullptr) {
        ::FreeLibrary(Module(handle_));
        handle_ = nullptr;
    }
}

void* Library::Symbol(const char* name) const noexcept {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(Module(handle_), name));
}

const char* Library::PluginFileName() noexcept { return "pop3handler.dll"; }

}  // namespace platform
