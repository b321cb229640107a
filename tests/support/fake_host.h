// A fake host for tests: a HostServiceTable whose services record every call and
// answer as the test configures, a recording SendCallback per connection (Wire), and
// the plug-in loaded through its exports like a real host loads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pop3handler.h"
#include "platform/library.h"

namespace kyph_test {

// The plug-in's twelve exports, resolved from the shared library.
struct Plugin {
    platform::Library library;
    KyphInitFn Init = nullptr;
    KyphExitFn Exit = nullptr;
    KyphIsSupportFn IsSupport = nullptr;
    KyphCreateCtxFn CreateCtx = nullptr;
    KyphScanDataFn ScanData = nullptr;
    KyphFreeContextFn FreeContext = nullptr;
    KyphDisconnectAllSessionsFn DisconnectAllSessions = nullptr;
    using StubFn = int32_t (*)(void);
    StubFn Stubs[5] = {};
    static constexpr const char* kStubNames[5] = {"KyphCreateCtxEx", "KyphGetScanInfo", "KyphMain", "KyphMainEx",
                                                  "KyphPostScanData"};

    // The plug-in built beside the tests; loaded once per process and kept.
    static Plugin& Get();
};

// One thing that reached a peer: a send of the plug-in or a chunk the host forwarded.
struct Entry {
    int32_t direction = 0;
    std::string bytes;
    bool nullData = false;
    int32_t keepAlive = 0;
    int32_t step = 0;
    bool forwarded = false;
    std::thread::id thread;  // the one that sent or forwarded it
};

// A connection as the host sees it, recording everything that reached either peer in
// order: its SendCallback's user value points here. Sends may come from any thread.
class Wire {
public:
    static int32_t Callback(uint64_t userData, int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                            int32_t step);
    uint64_t UserData() noexcept { return reinterpret_cast<uint64_t>(this); }

    // A chunk the host passed on itself (a call's Forward or Incomplete).
    void Forward(int32_t direction, std::string_view bytes);
    std::vector<Entry> Entries() const;
    // The entries from index `first` on.
    std::vector<Entry> EntriesFrom(size_t first) const;
    // The plug-in's sends only.
    std::vector<Entry> Sends() const;
    // The bytes that reached one peer, concatenated.
    std::string To(int32_t direction) const;
    size_t Size() const;
    void Clear();

    // Runs on the sending thread for every send, after it is recorded (for example to
    // answer it as a server would, or to sleep inside a send).
    std::function<void(const Entry&)> onSend;

private:
    void Record(Entry entry);
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The host's services. One instance is current at a time; its table's
// functions reach it through a global pointer.
class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    HostServiceTable table{};
    HandlerIdentity identity{};

    // Quiet: the services record nothing and take no lock, so that a benchmark's timed
    // path or a fuzzer's long run pays only for the answer. Set it, and the answers
    // below, before the plug-in runs; they must not change while it calls.
    bool quiet = false;

    // What the services answer.
    bool deliverSettings = true;
    SessionSettings settings{1024, 0};
    std::string spoolFolder;                                   // GetSpoolFolder's answer
    std::function<int32_t(char*, uint32_t)> onGetSpoolFolder;  // overrides it
    std::atomic<bool> openScanContextFails{false};
    std::function<int32_t(ScanRequest*)> onScanFile;  // default: clean, path unchanged
    std::vector<uint8_t> filterBlock;                 // empty: no filter configuration
    std::function<int32_t(int32_t number, void* buffer, uint64_t* size)> onGetConfigData;  // overrides
    std::atomic<uint8_t> configUpdated{0};

    // What the plug-in called.
    struct Calls {
        std::vector<int32_t> reportedErrors;
        std::vector<int32_t> reportedIds;
        int getSpoolFolder = 0;
        std::vector<int32_t> getConfigNumbers;
        std::vector<bool> getConfigNullBuffer;
        std::vector<uint64_t> getConfigSizes;  // the size passed in
        std::vector<int32_t> openScanIds;
        std::vector<uint64_t> closedScanContexts;
        std::vector<std::string> scannedPaths;
        std::vector<ScanInfo> scanInfos;
        std::vector<ScanRequest> scanRequests;  // as received (before onScanFile)
        int isConfigUpdated = 0;
        std::vector<int32_t> setConfigUpdated;  // the second argument of each call
    };
    Calls Recorded() const;
    void ClearRecords();

    static FakeHost* Current();

    mutable std::mutex mutex;  // guards the records
    Calls calls;
    std::atomic<uint64_t> nextScanContext{0x5C0};

private:
    static std::atomic<FakeHost*> current_;
};

// A fresh private folder under the system's temporary folder, removed with its
// content at destruction; Path() ends without a separator.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& Path() const noexcept { return path_; }
    // Names of the files now in the folder.
    std::vector<std::string> Files() const;

private:
    std::string path_;
};

// An exact-size heap copy of bytes, so that ASan sees any read past the end.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::string& bytes);
    ~ExactBuffer();
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    const char* data() const noexcept { return data_; }
    int32_t size() const noexcept { return static_cast<int32_t>(size_); }

private:
    char* data_;
    size_t size_;
};

}  // namespace kyph_test
