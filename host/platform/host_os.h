// The few operating-system services the proxy needs beyond Asio and the standard
// library: one implementation per platform in posix/ and win32/.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <string>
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
// exists or cannot be made (error says why). The stream is opened for binary writing.
std::FILE* CreateOwnerOnlyFile(const std::string& path, std::string& error);

// Creates the folder and any missing parents; a folder it creates is owner-only.
bool MakeOwnerOnlyFolder(const std::string& path, std::string& error);

int ProcessId();

}  // namespace host_os
