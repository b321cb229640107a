#include "tests/support/fake_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace kyph_test {

namespace {

template <class Fn>
void Resolve(platform::Library& library, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(library.Symbol(name));
    if (fn == nullptr) {
        std::fprintf(stderr, "plug-in export %s missing\n", name);
        std::abort();
    }
}

FakeHost& Host() {
    FakeHost* host = FakeHost::Current();
    if (host == nullptr) {
        std::fprintf(stderr, "host service called with no FakeHost alive\n");
        std::abort();
    }
    return *host;
}

// Runs `record` under the host's lock unless the host is quiet.
template <class Fn>
void Record(FakeHost& host, Fn record) {
    if (host.quiet) return;
    std::lock_guard lock(host.mutex);
    record(host.calls);
}

// A copy of a hook taken under the lock, which a test may change between calls.
template <class Hook>
Hook Copy(FakeHost& host, const Hook& hook) {
    std::lock_guard lock(host.mutex);
    return hook;
}

void ReportErrorService(int32_t handlerId, int32_t code) {
    Record(Host(), [&](FakeHost::Calls& calls) {
        calls.reportedIds.push_back(handlerId);
        calls.reportedErrors.push_back(code);
    });
}

int32_t GetSpoolFolderService(char* buffer, uint32_t size) {
    FakeHost& host = Host();
    Record(host, [](FakeHost::Calls& calls) { ++calls.getSpoolFolder; });
    if (host.onGetSpoolFolder) return host.onGetSpoolFolder(buffer, size);
    if (host.quiet) {
        std::snprintf(buffer, size, "%s", host.spoolFolder.c_str());
        return 0;
    }
    std::lock_guard lock(host.mutex);
    std::snprintf(buffer, size, "%s", host.spoolFolder.c_str());
    return 0;
}

int32_t Settings(FakeHost& host, int32_t number, void* buffer, uint64_t* size) {
    const int32_t id = host.identity.id;
    if (number == id) {
        if (!host.deliverSettings || buffer == nullptr || *size < sizeof(SessionSettings)) return -1;
        std::memcpy(buffer, &host.settings, sizeof(SessionSettings));
        return 0;
    }
    // The filter's number wraps like the plug-in's for ids near the top.
    if (number == static_cast<int32_t>(static_cast<uint32_t>(id) + KYPH_FILTER_CONFIG_OFFSET)) {
        if (host.filterBlock.empty()) return -1;
        if (buffer == nullptr || *size < host.filterBlock.size()) {
            *size = host.filterBlock.size();
            return KYPH_CONFIG_TOO_SMALL;
        }
        std::memcpy(buffer, host.filterBlock.data(), host.filterBlock.size());
        return 0;
    }
    return -1;
}

int32_t GetConfigDataService(int32_t number, int32_t, void* buffer, uint64_t* size) {
    FakeHost& host = Host();
    Record(host, [&](FakeHost::Calls& calls) {
        calls.getConfigNumbers.push_back(number);
        calls.getConfigNullBuffer.push_back(buffer == nullptr);
        calls.getConfigSizes.push_back(size ? *size : 0);
    });
    if (host.quiet) {
        return host.onGetConfigData ? host.onGetConfigData(number, buffer, size) : Settings(host, number, buffer, size);
    }
    if (const auto override = Copy(host, host.onGetConfigData)) return override(number, buffer, size);
    std::lock_guard lock(host.mutex);
    return Settings(host, number, buffer, size);
}

uint64_t OpenScanContextService(int32_t handlerId) {
    FakeHost& host = Host();
    Record(host, [&](FakeHost::Calls& calls) { calls.openScanIds.push_back(handlerId); });
    return host.openScanContextFails ? 0 : host.nextScanContext++;
}

void CloseScanContextService(uint64_t context) {
    Record(Host(), [&](FakeHost::Calls& calls) { calls.closedScanContexts.push_back(context); });
}

int32_t ScanFileService(uint64_t, ScanRequest* request) {
    FakeHost& host = Host();
    Record(host, [&](FakeHost::Calls& calls) {
        calls.scanRequests.push_back(*request);
        calls.scannedPaths.emplace_back(request->filePath ? request->filePath : "");
        if (request->info) calls.scanInfos.push_back(*request->info);
    });
    if (host.quiet) return host.onScanFile ? host.onScanFile(request) : 0;
    const auto scan = Copy(host, host.onScanFile);
    return scan ? scan(request) : 0;
}

uint8_t IsConfigUpdatedService(int32_t) {
    FakeHost& host = Host();
    Record(host, [](FakeHost::Calls& calls) { ++calls.isConfigUpdated; });
    return host.configUpdated.load();
}

void SetConfigUpdatedService(int32_t, int32_t value) {
    FakeHost& host = Host();
    Record(host, [&](FakeHost::Calls& calls) { calls.setConfigUpdated.push_back(value); });
    host.configUpdated = 0;
}

}  // namespace

Plugin& Plugin::Get() {
    static Plugin* plugin = [] {
        auto* p = new Plugin;
        const char* name = platform::Library::PluginFileName();
        if (!p->library.OpenBesideExecutable(name)) {
            std::fprintf(stderr, "cannot load %s: %s\n", name, p->library.Error().c_str());
            std::abort();
        }
        Resolve(p->library, p->Init, "KyphInit");
        Resolve(p->library, p->Exit, "KyphExit");
        Resolve(p->library, p->IsSupport, "KyphIsSupport");
        Resolve(p->library, p->CreateCtx, "KyphCreateCtx");
        Resolve(p->library, p->ScanData, "KyphScanData");
        Resolve(p->library, p->FreeContext, "KyphFreeContext");
        Resolve(p->library, p->DisconnectAllSessions, "KyphDisconnectAllSessions");
        for (int i = 0; i < 5; ++i) Resolve(p->library, p->Stubs[i], kStubNames[i]);
        return p;
    }();
    return *plugin;
}

int32_t Wire::Callback(uint64_t userData, int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                       int32_t step) {
    auto* wire = reinterpret_cast<Wire*>(userData);
    Entry entry;
    entry.direction = direction;
    entry.nullData = data == nullptr;
    if (data != nullptr) entry.bytes.assign(static_cast<const char*>(data), length);
    entry.keepAlive = keepAlive;
    entry.step = step;
    entry.thread = std::this_thread::get_id();
    wire->Record(entry);
    if (wire->onSend) wire->onSend(entry);
    return 0;
}

void Wire::Forward(int32_t direction, std::string_view bytes) {
    Entry entry;
    entry.direction = direction;
    entry.bytes.assign(bytes);
    entry.forwarded = true;
    entry.thread = std::this_thread::get_id();
    Record(std::move(entry));
}

void Wire::Record(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<Entry> Wire::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<Entry> Wire::EntriesFrom(size_t first) const {
    std::lock_guard lock(mutex_);
    if (first >= entries_.size()) return {};
    return std::vector<Entry>(entries_.begin() + static_cast<std::ptrdiff_t>(first), entries_.end());
}

std::vector<Entry> Wire::Sends() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> sends;
    for (const Entry& entry : entries_)
        if (!entry.forwarded) sends.push_back(entry);
    return sends;
}

std::string Wire::To(int32_t direction) const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const Entry& entry : entries_)
        if (entry.direction == direction) all += entry.bytes;
    return all;
}

size_t Wire::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void Wire::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::atomic<FakeHost*> FakeHost::current_{nullptr};

FakeHost::FakeHost() {
    table.reportError = ReportErrorService;
    table.getSpoolFolder = GetSpoolFolderService;
    table.getConfigData = GetConfigDataService;
    table.openScanContext = OpenScanContextService;
    table.closeScanContext = CloseScanContextService;
    table.scanFile = ScanFileService;
    table.isConfigUpdated = IsConfigUpdatedService;
    table.setConfigUpdated = SetConfigUpdatedService;
    identity.id = 7;
    std::snprintf(identity.name, sizeof identity.name, "%s", "fake-host");
    current_ = this;
}

FakeHost::~FakeHost() { current_ = nullptr; }

FakeHost* FakeHost::Current() { return current_.load(); }

FakeHost::Calls FakeHost::Recorded() const {
    std::lock_guard lock(mutex);
    return calls;
}

void FakeHost::ClearRecords() {
    std::lock_guard lock(mutex);
    calls = Calls{};
}

TempFolder::TempFolder() {
    std::random_device random;
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("kyph-test-" + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
            path_ = candidate.string();
            return;
        }
    }
    std::fprintf(stderr, "cannot create a temporary folder\n");
    std::abort();
}

TempFolder::~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

std::vector<std::string> TempFolder::Files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error))
        names.push_back(entry.path().filename().string());
    return names;
}

ExactBuffer::ExactBuffer(const std::string& bytes)
    : data_(static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()))), size_(bytes.size()) {
    if (data_ == nullptr) std::abort();
    std::memcpy(data_, bytes.data(), bytes.size());
}

ExactBuffer::~ExactBuffer() { std::free(data_); }

}  // namespace kyph_test
