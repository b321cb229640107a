// The few operating-system services the proxy needs beyond Asio and the standard
// library: one implementation per platform in posix/ and win32/.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host_os {

// The bare file name of the program on this machine that owns the TCP connection
// whose local end is `peer` and whose remote end is `local` (the proxy's side),
// or empty when it cannot be found. Best effort: a remote client, or one owned by
// another user when the proxy lacks the rights, gives empty.
std::u16string ProgramOfPeer(const asio::ip::tcp::endpoint& peer,
                             const asio::ip::tcp::endpoint& local);

struct ChildResult {
    enum class Status { Exited, TimedOut, NotStarted };
    Status status = Status::NotStarted;
    int exitCode = -1;    // when Exited
    std::string output;   // the child's standard output, at most the limit given
    std::string error;    // why it did not start
};

// Runs argv[0] with the arguments argv[1..] directly (no shell), its standard input
// empty and its standard error discarded. The child, and what it started in its
// process group, is killed when the time-out passes.
ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     size_t outputLimit);

// Creates path as a new file that only its owner can read or write; null when it
// exists (a link included: it is never followed) or cannot be made (error says
// why). The stream is opened for binary writing.
std::FILE* CreateOwnerOnlyFile(const std::string& path, std::string& error);

// Creates the folder and any missing parents; a folder it creates is owner-only.
bool MakeOwnerOnlyFolder(const std::string& path, std::string& error);

// Creates a new owner-only folder in parent whose name is prefix followed by
// unguessable characters; path receives it.
bool MakeFreshFolder(const std::string& parent, const std::string& prefix, std::string& path,
                     std::string& error);

// Why a folder is not one that only the proxy can change, and how to put that right.
struct FolderProblem {
    std::string what;  // e.g. "is writable by others (mode 0777)"; empty: no problem
    std::string fix;   // e.g. "use a folder only the proxy's user can write, e.g. chmod 700 /x"
    explicit operator bool() const { return !what.empty(); }
};

// Checks an existing folder, given by its absolute path: a real folder (not a link),
// the proxy's own and writable by nobody else, reached through parents that nobody
// else can change.
FolderProblem CheckPrivateFolder(const std::string& path);

// Removes the files (not folders, not links) in folder whose names match; the number
// removed, or -1 when the folder cannot be read (error says why).
long RemoveFilesNamed(const std::string& folder, const std::function<bool(std::string_view)>& match,
                      std::string& error);

// True for the names the plug-in gives its spool files on this platform.
bool IsPluginSpoolFileName(std::string_view name);

int ProcessId();

}  // namespace host_os
