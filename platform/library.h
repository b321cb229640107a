// Loading a shared library at run time (LoadLibraryA / dlopen), for hosts and tests.
#pragma once

#include <string>

namespace platform {

class Library {
public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads the library at path; on failure Error() says why.
    bool Open(const std::string& path);
    // Loads the library of that file name from the folder of the running executable.
    bool OpenBesideExecutable(const std::string& fileName);
    void Close() noexcept;
    bool IsOpen() const noexcept { return handle_ != nullptr; }
    // The address of an exported symbol, or null.
    void* Symbol(const char* name) const noexcept;
    const std::string& Error() const noexcept { return error_; }

    // The file name of the plug-in on this platform: pop3handler.dll or libpop3handler.so.
    static const char* PluginFileName() noexcept;

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace platform
