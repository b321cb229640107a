// One proxied POP3 connection: the plug-in's whole state for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pop3handler.h"
#include "platform/thread.h"
#include "pop3/line_parser.h"
#include "spool/mail_message.h"

class CProtocolHandler;

enum class SessionState : uint32_t {
    Idle = 0,
    AwaitRetrReply = 1,
    Spooling = 2,
    Delivering = 3,
    Finishing = 4,
    Disconnecting = 5,
    Error = 6,
};

enum QuitStep : uint32_t {
    kQuitNone = 0,
    kServerQuitSent = 1,
    kClientNotified = 2,
};

class CPop3Session {
public:
    CPop3Session() noexcept;
    virtual ~CPop3Session();
    CPop3Session(const CPop3Session&) = delete;
    CPop3Session& operator=(const CPop3Session&) = delete;

    // The creation step: settings, scan context, connection data, callback.
    bool Setup(const ConnectionInfo* info, SendCallback send, uint64_t userData) noexcept;

    ScanResult OnClientData(const char* data, int32_t length) noexcept;
    ScanResult OnServerData(const char* data, int32_t length) noexcept;

    // Puts the session into Disconnecting with QuitStep 0; returns the state it had.
    // Safe to call from another thread while a data call runs.
    SessionState MarkDisconnecting() noexcept;

    bool IsDelivering() const noexcept { return delivering_; }
    SessionState State() const noexcept { return state_.load(std::memory_order_acquire); }

private:
    void SetState(SessionState next) noexcept;

    uint64_t scanContext_ = 0;
    int32_t handlerId_ = 1;
    CProtocolHandler* handler_ = nullptr;
    const HostServiceTable* services_ = nullptr;
    SendCallback send_ = nullptr;
    uint64_t userData_ = 0;
    SessionSettings settings_{};
    int32_t connection_[4] = {};
    std::string name1_;
    std::string name2_;
    std::u16string processName_;
    CPop3Command commandClassifier_;
    CPop3Response responseClassifier_;
    std::atomic<SessionState> state_{SessionState::Idle};
    CMailMessage spool_;
    platform::Handle clientStopEvent_ = nullptr;
    platform::Handle serverStopEvent_ = nullptr;
    platform::Handle clientThread_ = nullptr;
    platform::Handle serverThread_ = nullptr;
    bool delivering_ = false;
    std::atomic<uint32_t> quitStep_{kQuitNone};
};
