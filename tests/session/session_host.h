// A session driven through the plug-in's exports the way a host drives it: the
// host forwards what the session answers Forward or Incomplete, keeps calling
// while a send asks for another call, and plays a server that answers the
// keep-alive STAT commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pop3handler.h"
#include "tests/support/fake_host.h"

namespace session_test {

// Everything that reached either peer, in order (tests/support/fake_host.h).
using kyph_test::Entry;
using kyph_test::Wire;

// A server that answers each keep-alive STAT with one reply line; the replies
// wait in its output until the test lets them out.
class StatServer {
public:
    // forms: the reply lines to use, taken in turn.
    explicit StatServer(std::vector<std::string> forms = {"+OK 2 320\r\n"});
    void OnSend(const Entry& entry);
    // The replies owed so far, taken out of the output.
    std::string Take();
    size_t Commands() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> forms_;
    std::string output_;
    size_t commands_ = 0;
};

class HostedSession {
public:
    explicit HostedSession(const ConnectionInfo* info = nullptr);
    ~HostedSession();
    HostedSession(const HostedSession&) = delete;
    HostedSession& operator=(const HostedSession&) = delete;

    void* Handle() const noexcept { return handle_; }
    // One call of each kind; the chunk goes in an exact-size heap buffer.
    int32_t Client(std::string_view bytes);
    int32_t Server(std::string_view bytes);
    int32_t Pending();
    // True when the last send of the last call asked for another call.
    bool WantsCall() const noexcept { return wantsCall_; }
    // Kind-3 calls while the session asks for them (at most maxCalls); the last result.
    int32_t Pump(int maxCalls = 100000);
    void Free();

    Wire wire;

private:
    int32_t Call(std::string_view bytes, int32_t kind, int32_t forwardTo);
    kyph_test::Plugin& plugin_;
    void* handle_ = nullptr;
    bool wantsCall_ = false;
};

// Server data split at random places, biased to small pieces so that status
// lines, "\r\n.." and "\r\n.\r\n" are cut everywhere over many runs.
std::vector<std::string> RandomChunks(std::string_view bytes, std::mt19937& random, size_t largest = 64);

// POP3 dot-stuffing as a server applies it: a dot in front of each line that
// begins with a dot (lines end at CR LF), then the terminator.
std::string Stuffed(std::string_view content);

// A message body of random lines: dots at line starts, NUL and 8-bit bytes,
// bare CR and bare LF; ends with CR LF unless empty.
std::string RandomContent(std::mt19937& random, size_t lines);

// The given string with every "Comments:  \r\n" line that directly follows
// position `from` removed; the number removed goes to count.
std::string WithoutCommentLines(std::string bytes, size_t from, size_t& count);

constexpr std::string_view kCommentsLine = "Comments:  \r\n";
constexpr std::string_view kStat = "STAT\r\n";

}  // namespace session_test
