// The connection as a PluginPump sees it, for the host's tests: a command gate between
// the plug-in and the client, what reached each peer, how the connection was ended, and
// the scans its sessions reported. Sends may come from keep-alive threads: every record
// is taken under a lock, and read by the test once the pump is freed (or under Lock()).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_gate.h"
#include "host/config.h"
#include "host/host_services.h"
#include "host/plugin_api.h"
#include "host/plugin_pump.h"
#include "host/retrieval.h"
#include "tests/support/fake_host.h"

namespace kyph_test {

class PumpWire final : public host::PluginPump::Sink, public host::ScanSink {
public:
    // Told of a retrieval's end and of scans, as a connection tells it.
    host::PluginPump* pump = nullptr;
    host::CommandGate gate;
    // Bytes as they reached the peers: the client's through the gate.
    std::string client, server;
    // The source of every ToClient, in order.
    std::vector<host::CommandGate::Source> sources;
    uint64_t unsolicited = 0;  // by the gate and by the pump together
    int ends = 0;              // End and EndAfterFlush calls
    bool ended = false;
    bool flushFirst = false;  // the first end waits for what is queued
    std::string reason;       // the first end's
    int scansStarted = 0;
    std::vector<host::ScanReport> scans;

    // A client line through the gate, and what goes on to the pump.
    void Command(std::string_view line) {
        gate.FromClient(line);
        pump->FromClient(gate.TakeNext());
    }

    std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

    void ToServer(const char* data, size_t size) override {
        const std::lock_guard lock(mutex_);
        server.append(data, size);
    }
    void ToClient(const char* data, size_t size, host::CommandGate::Source source) override {
        bool retrievalEnded = false;
        {
            const std::lock_guard lock(mutex_);
            sources.push_back(source);
            const auto event = gate.ToClient(std::string_view(data, size), client, source);
            unsolicited += gate.TakeUnsolicited();
            retrievalEnded = event == host::CommandGate::ReplyEvent::kRetrievalEnded;
        }
        if (retrievalEnded && pump != nullptr) pump->ReplyEnded();
    }
    void End(const std::string& why) override { Ended(why, false); }
    void EndAfterFlush(const std::string& why) override { Ended(why, true); }
    void Unsolicited(uint64_t bytes) override {
        const std::lock_guard lock(mutex_);
        unsolicited += bytes;
    }
    void ScanStarts() override {
        const std::lock_guard lock(mutex_);
        ++scansStarted;
    }
    void ScanEnded(const host::ScanReport& report) override {
        {
            const std::lock_guard lock(mutex_);
            scans.push_back(report);
        }
        if (pump != nullptr) pump->Scanned(report);
    }

private:
    void Ended(const std::string& why, bool afterFlush) {
        const std::lock_guard lock(mutex_);
        if (ends++ == 0) {
            reason = why;
            flushFirst = afterFlush;
        }
        ended = true;
    }
    std::mutex mutex_;
};

// The real plug-in, loaded and initialised with the host's services (the built-in
// scanner, a private spool folder), its sessions driven through a pump.
class PumpedPlugin {
public:
    PumpedPlugin() = default;
    ~PumpedPlugin();  // KyphExit
    PumpedPlugin(const PumpedPlugin&) = delete;
    PumpedPlugin& operator=(const PumpedPlugin&) = delete;

    // "" once `file` is loaded and initialised under `config`'s handler id; else why not.
    std::string Start(const char* file, const host::Config& config);
    // One connection under `config`: the greeting, the client's `command`, then the
    // server's chunks, each followed by the steps the plug-in asks for, until the
    // connection ends; then the connection closes. The client's bytes start after the
    // greeting.
    std::unique_ptr<PumpWire> Run(const host::Config& config, std::string_view command,
                                  const std::vector<std::string>& chunks);
    const TempFolder& Spool() const noexcept { return folder_; }

private:
    TempFolder folder_;
    host::PluginLibrary library_;
    host::HostServices services_;
    bool started_ = false;
};

}  // namespace kyph_test
