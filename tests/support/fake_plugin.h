// A plug-in in the test's own process for the host's tests: its exports are functions
// here, its sessions answer as the test scripts them. Sessions open and close a scan
// context through the installed host services, as the real plug-in does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/plugin_api.h"

namespace kyph_test {

struct FakeSession {
    SendCallback send = nullptr;
    uint64_t user = 0;
    uint64_t scanContext = 0;  // opened in CreateCtx, as the plug-in does
    std::string held;          // bytes the session delivers over kind-3 steps
    size_t offset = 0;
    int quitStep = 0;
    // The send's result, so that a script can see a refused send.
    int32_t Send(int32_t direction, std::string_view bytes, int32_t keepAlive, int32_t step);
};

// One alive at a time: its exports reach it through a global pointer, set while it lives.
class FakePlugin {
public:
    FakePlugin();
    ~FakePlugin();
    FakePlugin(const FakePlugin&) = delete;
    FakePlugin& operator=(const FakePlugin&) = delete;

    // The exports, for a host::Proxy or a host::PluginPump (which keeps a reference).
    const host::PluginApi& Api() const noexcept { return api_; }
    static FakePlugin* Current();

    // KyphIsSupport's answer: 0 takes the connection.
    std::atomic<int32_t> support{0};
    // Each call's answer (default: forward); not called during the polite shutdown.
    std::function<int32_t(FakeSession&, std::string_view, int32_t kind)> onData;
    // Whether KyphCreateCtx gives a session: false makes it fail.
    std::atomic<bool> createSucceeds{true};
    std::atomic<int> created{0}, freed{0}, disconnects{0}, violations{0};
    // After KyphDisconnectAllSessions: each session sends RSET QUIT to the server as a
    // pending step, then its last notice to the client, then finishes.
    std::atomic<bool> disconnecting{false};

private:
    host::PluginApi api_;
    static std::atomic<FakePlugin*> current_;
};

}  // namespace kyph_test
