// The services the plug-in calls through its HostServiceTable. One instance is
// installed at a time; the table's C functions reach it through a global pointer
// and never let an exception cross into the plug-in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/filter_block.h"
#include "host/retrieval.h"
#include "host/scanner.h"
#include "host/spool_folder.h"
#include "pop3handler.h"

namespace host {

// Who hears of the scans of a session: its connection. The sink in force on a thread
// (a ScanSinkScope around KyphCreateCtx, in which the plug-in opens its scan context)
// is bound to that scan context, so each scan reaches its connection directly.
class ScanSink {
public:
    // On the scanning thread, before the scan and after it (before ScanFile returns).
    virtual void ScanStarts() = 0;
    virtual void ScanEnded(const ScanReport& report) = 0;

protected:
    ~ScanSink() = default;
};

// Puts a sink in force on this thread for its lifetime.
class ScanSinkScope {
public:
    explicit ScanSinkScope(ScanSink* sink) noexcept;
    ~ScanSinkScope();
    ScanSinkScope(const ScanSinkScope&) = delete;
    ScanSinkScope& operator=(const ScanSinkScope&) = delete;

private:
    ScanSink* previous_;
};

class HostServices {
public:
    HostServices();
    ~HostServices();  // uninstalls
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    // The table for KyphInit. It is static: it outlives the plug-in whatever happens.
    static const HostServiceTable* Table() noexcept;
    // The scanner the installed services scan with now is quick (Scanner::Quick).
    static bool ScansQuickly();
    // Makes this instance the one the table reaches.
    void Install() noexcept;

    // Takes the settings, filter rules, scanner and policy of a configuration and
    // marks the configuration changed, so that the plug-in fetches the filter again.
    void Apply(const Config& config, std::shared_ptr<Scanner> scanner);
    // spread: the folder holds the subfolders of PrepareSpoolSubfolders, and each
    // connection's thread is given one of them.
    void SetSpoolFolder(const std::string& folder, bool spread = false);
    // Where the originals of withheld messages are kept; empty: nowhere. Fixed for the
    // process, like the spool folder: both are checked once, at start.
    void SetQuarantineFolder(const std::string& folder);

    // The services. ReportError's error: the errno the failure left, 0 for none.
    void ReportError(int32_t handlerId, int32_t code, int error = 0);
    int32_t GetSpoolFolder(char* buffer, uint32_t size);
    int32_t GetConfigData(int32_t number, int32_t reserved, void* buffer, uint64_t* size);
    uint64_t OpenScanContext(int32_t handlerId);
    void CloseScanContext(uint64_t context);
    int32_t ScanFile(uint64_t context, ScanRequest* request);
    uint8_t IsConfigUpdated(int32_t handlerId);
    void SetConfigUpdated(int32_t handlerId, int32_t value);

private:
    static int32_t Deliver(const void* bytes, uint64_t length, void* buffer, uint64_t* size);
    // Puts a notice in the message's place, the original kept in the quarantine when there
    // is one; when that cannot be done, the report fails closed and nothing is lost.
    void Withhold(const std::string& path, ScanRequest& request, ScanReport& report, const std::string& spool,
                  const std::string& quarantine, const QuarantineLimits& limits);
    // Makes room for an original of `size` bytes; false (why says why) when it cannot fit.
    bool MakeRoom(const std::string& quarantine, const QuarantineLimits& limits, uint64_t size, std::string& why);
    // Age pruning at most once an hour, on the scanning thread.
    void PruneNowAndThen(const std::string& quarantine, const QuarantineLimits& limits,
                         std::chrono::steady_clock::time_point now);

    // What a scan and a spool file read of the settings, replaced whole on a change: each
    // thread keeps the one it last took and takes the lock only when a newer one is there.
    struct ScanSettings {
        uint64_t version = 0;  // unique across instances: a thread's copy never passes for another's
        std::shared_ptr<Scanner> scanner;
        ScanErrorPolicy policy = ScanErrorPolicy::RetryLater;
        OverLimitPolicy overLimit = OverLimitPolicy::Pass;
        std::string spool;
        bool spread = false;
        std::string quarantine;
        QuarantineLimits limits;
    };
    // This thread's copy, brought up to date first.
    std::shared_ptr<const ScanSettings>& CurrentSettings() const;
    void Publish();  // under mutex_: the fields below as the settings scans take

    mutable std::mutex mutex_;
    std::shared_ptr<const ScanSettings> published_;  // under mutex_
    std::atomic<uint64_t> version_{0};               // published_'s version
    int32_t handlerId_ = 1;
    SessionSettings settings_{};
    // Every filter block delivered stays alive: the plug-in may still read the
    // entries of an older one until it fetches the next.
    std::vector<std::unique_ptr<FilterBlock>> filters_;
    std::shared_ptr<Scanner> scanner_;
    ScanErrorPolicy policy_ = ScanErrorPolicy::RetryLater;
    OverLimitPolicy overLimit_ = OverLimitPolicy::Pass;  // also for a message the scanner refuses for its size
    std::string spoolFolder_;
    bool spreadSpool_ = false;
    std::string quarantineFolder_;
    QuarantineLimits quarantineLimits_;
    // One pruning and keeping at a time, so that the folder's total is judged on what is there.
    std::mutex quarantineMutex_;
    std::chrono::steady_clock::time_point lastPrune_ = std::chrono::steady_clock::now();  // under quarantineMutex_
    // When the next pruning is due, read without the mutex: a scan before then touches no
    // lock (steady_clock ticks; written under quarantineMutex_).
    std::atomic<std::chrono::steady_clock::rep> pruneDue_{
        (lastPrune_ + std::chrono::hours(1)).time_since_epoch().count()};
    std::map<uint64_t, ScanSink*> contexts_;  // open scan contexts and whom they report to
    std::atomic<uint8_t> updated_{0};
    uint64_t nextContext_ = 1;  // under mutex_
};

}  // namespace host
