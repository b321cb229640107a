#include "host/host_services.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/log.h"
#include "host/notice.h"
#include "host/spool_folder.h"
#include "host/unique_id.h"

namespace host {
namespace {

std::atomic<HostServices*> g_installed{nullptr};

// Each trampoline turns an exception into the service's failure answer: nothing
// may unwind into the plug-in.
template <typename Result, typename Call>
Result Guarded(Result failure, Call call) noexcept {
    HostServices* services = g_installed.load();
    if (services == nullptr) return failure;
    try {
        return call(*services);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, LogLine("host-service-failed").Add("reason", e.what()));
    } catch (...) {
        Log(LogLevel::Error, LogLine("host-service-failed"));
    }
    return failure;
}

void ReportErrorEntry(int32_t id, int32_t code) {
    // Read first: the plug-in reports right after the call that failed, and what the
    // system said of it is still in errno, which nothing here may touch before.
    const int error = errno;
    Guarded(0, [&](HostServices& s) { return s.ReportError(id, code, error), 0; });
}
int32_t GetSpoolFolderEntry(char* buffer, uint32_t size) {
    return Guarded(-1, [&](HostServices& s) { return s.GetSpoolFolder(buffer, size); });
}
int32_t GetConfigDataEntry(int32_t number, int32_t reserved, void* buffer, uint64_t* size) {
    return Guarded(-1, [&](HostServices& s) { return s.GetConfigData(number, reserved, buffer, size); });
}
uint64_t OpenScanContextEntry(int32_t id) {
    return Guarded(uint64_t{0}, [&](HostServices& s) { return s.OpenScanContext(id); });
}
void CloseScanContextEntry(uint64_t context) {
    Guarded(0, [&](HostServices& s) { return s.CloseScanContext(context), 0; });
}
int32_t ScanFileEntry(uint64_t context, ScanRequest* request) {
    return Guarded(-1, [&](HostServices& s) { return s.ScanFile(context, request); });
}
uint8_t IsConfigUpdatedEntry(int32_t id) {
    return Guarded(uint8_t{0}, [&](HostServices& s) { return s.IsConfigUpdated(id); });
}
void SetConfigUpdatedEntry(int32_t id, int32_t value) {
    Guarded(0, [&](HostServices& s) { return s.SetConfigUpdated(id, value), 0; });
}

const HostServiceTable kTable = [] {
    HostServiceTable t{};
    t.reportError = &ReportErrorEntry;
    t.getSpoolFolder = &GetSpoolFolderEntry;
    t.getConfigData = &GetConfigDataEntry;
    t.openScanContext = &OpenScanContextEntry;
    t.closeScanContext = &CloseScanContextEntry;
    t.scanFile = &ScanFileEntry;
    t.isConfigUpdated = &IsConfigUpdatedEntry;
    t.setConfigUpdated = &SetConfigUpdatedEntry;
    return t;
}();

}  // namespace

HostServices::HostServices() : scanner_(std::make_shared<BuiltinScanner>()) {
    std::lock_guard lock(mutex_);
    Publish();
}

void HostServices::Publish() {
    static std::atomic<uint64_t> versions{0};
    auto next = std::make_shared<ScanSettings>();
    next->version = versions.fetch_add(1) + 1;
    next->scanner = scanner_;
    next->policy = policy_;
    next->overLimit = overLimit_;
    next->spool = spoolFolder_;
    next->spread = spreadSpool_;
    next->quarantine = quarantineFolder_;
    next->limits = quarantineLimits_;
    published_ = std::move(next);
    version_.store(published_->version, std::memory_order_release);
}

std::shared_ptr<const HostServices::ScanSettings>& HostServices::CurrentSettings() const {
    thread_local std::shared_ptr<const ScanSettings> taken;
    if (taken == nullptr || taken->version != version_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        taken = published_;
    }
    return taken;
}

HostServices::~HostServices() {
    HostServices* self = this;
    g_installed.compare_exchange_strong(self, nullptr);
}

const HostServiceTable* HostServices::Table() noexcept { return &kTable; }

void HostServices::Install() noexcept { g_installed.store(this); }

bool HostServices::ScansQuickly() {
    const HostServices* services = g_installed.load();
    if (services == nullptr) return false;
    const std::shared_ptr<const ScanSettings>& settings = services->CurrentSettings();
    return settings && settings->scanner && settings->scanner->Quick();
}

void HostServices::Apply(const Config& config, std::shared_ptr<Scanner> scanner) {
    auto block = std::make_unique<FilterBlock>(config.EffectiveFilters());
    {
        std::lock_guard lock(mutex_);
        handlerId_ = config.handlerId;
        settings_ = SessionSettings{config.memoryLimitKB, config.keepAliveMs};
        filters_.push_back(std::move(block));
        scanner_ = std::move(scanner);
        policy_ = config.onScanError;
        quarantineLimits_ = {uint64_t{config.quarantineMaxSizeMB} << 20,
                             std::chrono::hours(24) * config.quarantineMaxAgeDays};
        overLimit_ = config.overLimit;
        Publish();
    }
    updated_.store(1);
}

void HostServices::SetSpoolFolder(const std::string& folder, bool spread) {
    std::lock_guard lock(mutex_);
    spoolFolder_ = folder;
    spreadSpool_ = spread;
    Publish();
}

void HostServices::SetQuarantineFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    quarantineFolder_ = folder;
    Publish();
}

void HostServices::ReportError(int32_t handlerId, int32_t code, int error) {
    LogLine line("plugin-error");
    line.Add("handler", handlerId).Add("code", code);
    // The caller clears errno before each call into the plug-in; 0 means the system said
    // nothing (a failure of the plug-in's own, or a report outside a call).
    if (error != 0) line.Add("reason", std::generic_category().message(error));
    Log(LogLevel::Error, std::move(line));
}

int32_t HostServices::GetSpoolFolder(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return -3;
    // Called on the connection's thread: each thread keeps the subfolder it was
    // given first, and threads are given them in turn.
    static std::atomic<unsigned> nextSubfolder{0};
    thread_local const unsigned subfolder = nextSubfolder.fetch_add(1) % kSpoolSubfolders;
    const ScanSettings& settings = *CurrentSettings();  // nothing below takes it again
    const std::string& folder = settings.spool;
    const std::string sub = settings.spread ? SpoolSubfolderName(subfolder) : std::string();
    const size_t length = folder.size() + (sub.empty() ? 0 : 1 + sub.size());
    if (length >= size) {
        buffer[0] = '\0';  // never a cut path: the plug-in then fails to create its file
        return -2;
    }
    std::memcpy(buffer, folder.data(), folder.size());
    if (!sub.empty()) {
        buffer[folder.size()] = static_cast<char>(std::filesystem::path::preferred_separator);
        std::memcpy(buffer + folder.size() + 1, sub.data(), sub.size());
    }
    buffer[length] = '\0';
    return 0;
}

int32_t HostServices::Deliver(const void* bytes, uint64_t length, void* buffer, uint64_t* size) {
    const uint64_t room = *size;
    *size = length;
    if (buffer == nullptr || room < length) return KYPH_CONFIG_TOO_SMALL;
    std::memcpy(buffer, bytes, length);
    return KYPH_CONFIG_OK;
}

int32_t HostServices::GetConfigData(int32_t number, int32_t, void* buffer, uint64_t* size) {
    if (size == nullptr) return -3;
    std::lock_guard lock(mutex_);
    if (number == handlerId_) return Deliver(&settings_, sizeof settings_, buffer, size);
    if (number == handlerId_ + KYPH_FILTER_CONFIG_OFFSET && !filters_.empty()) {
        const std::vector<uint8_t>& block = filters_.back()->Bytes();
        return Deliver(block.data(), block.size(), buffer, size);
    }
    return -1;  // no such configuration
}

namespace {
thread_local ScanSink* tScanSink = nullptr;
}  // namespace

ScanSinkScope::ScanSinkScope(ScanSink* sink) noexcept : previous_(tScanSink) { tScanSink = sink; }
ScanSinkScope::~ScanSinkScope() { tScanSink = previous_; }

uint64_t HostServices::OpenScanContext(int32_t) {
    std::lock_guard lock(mutex_);
    const uint64_t context = nextContext_++;
    contexts_.emplace(context, tScanSink);
    return context;
}

void HostServices::CloseScanContext(uint64_t context) {
    std::lock_guard lock(mutex_);
    contexts_.erase(context);
}

uint8_t HostServices::IsConfigUpdated(int32_t) { return updated_.load(); }

void HostServices::SetConfigUpdated(int32_t, int32_t value) { updated_.store(value != 0 ? 1 : 0); }

int32_t HostServices::ScanFile(uint64_t context, ScanRequest* request) {
    if (request == nullptr || request->filePath == nullptr) return -1;
    const size_t length = strnlen(request->filePath, KYPH_PATH_SIZE);
    if (length == 0 || length == KYPH_PATH_SIZE) return -1;
    const std::string path(request->filePath, length);

    ScanReport report;
    if (request->info != nullptr && request->infoSize >= sizeof(ScanInfo)) {
        report.connection = static_cast<uint32_t>(request->info->value0);
    }
    // Held for the whole scan, moved out of the thread's copy (no count shared by every
    // thread changes): a change of settings meanwhile leaves this scan's as they were.
    struct Lease {
        std::shared_ptr<const ScanSettings>& slot;
        std::shared_ptr<const ScanSettings> held;
        explicit Lease(std::shared_ptr<const ScanSettings>& s) : slot(s), held(std::move(s)) {}
        ~Lease() {
            if (slot == nullptr) slot = std::move(held);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
    };
    const Lease lease(CurrentSettings());
    const ScanSettings& settings = *lease.held;
    // Held by the lease: no count shared by every thread is touched for it either.
    Scanner& scanner = *settings.scanner;
    const ScanErrorPolicy policy = settings.policy;
    const OverLimitPolicy overLimit = settings.overLimit;
    const std::string& spool = settings.spool;
    const std::string& quarantine = settings.quarantine;
    const QuarantineLimits& limits = settings.limits;
    ScanSink* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The context lives, and its connection with it, until the session is freed,
        // which cannot happen during the session's own call.
        if (const auto it = contexts_.find(context); it != contexts_.end()) sink = it->second;
    }
    if (sink != nullptr) sink->ScanStarts();
    const auto start = std::chrono::steady_clock::now();
    report.outcome = scanner.Scan(path);
    const auto end = std::chrono::steady_clock::now();
    report.millis = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
    // A scanner that read the file says how large it is; for the others the file system is asked.
    if (report.outcome.fileSize >= 0) {
        report.size = static_cast<uint64_t>(report.outcome.fileSize);
    } else {
        std::error_code ignored;
        report.size = std::filesystem::file_size(path, ignored);
        if (ignored) report.size = 0;
    }
    const bool infected = report.outcome.kind == ScanOutcome::Kind::Infected;
    const bool failed = report.outcome.kind == ScanOutcome::Kind::Error;
    if (!quarantine.empty()) PruneNowAndThen(quarantine, limits, end);
    const bool tooLarge = report.outcome.kind == ScanOutcome::Kind::TooLarge;
    if (tooLarge) {
        // Trying again would meet the same limit: the message goes as one over the memory
        // limit does, delivered unscanned or kept on the server for good.
        report.failClosed = overLimit == OverLimitPolicy::RetryLater;
        Log(LogLevel::Warn, LogLine("unscanned")
                                .Add("conn", report.connection)
                                .Add("reason", report.outcome.detail)
                                .Add("size", report.size)
                                .Add("policy", report.failClosed ? "retry-later" : "pass"));
    } else if (infected || (failed && policy == ScanErrorPolicy::Notice)) {
        Withhold(path, *request, report, spool, quarantine, limits);
    } else if (failed && policy == ScanErrorPolicy::RetryLater) {
        // The message stays on the server: the client's connection ends before the
        // message does, so it keeps nothing and deletes nothing, and tries again later.
        report.failClosed = true;
    }
    if (infected || failed) {
        const char* action = report.replaced ? "notice" : report.failClosed ? "retry-later" : "pass";
        LogLine line(infected ? "infected" : "scan-failed");
        line.Add("conn", report.connection)
            .Add(infected ? "name" : "reason", report.outcome.detail)
            .Add("action", action);
        if (report.replaced) {
            line.Add("quarantine", !report.quarantined.empty() ? report.quarantined
                                   : quarantine.empty()        ? std::string("none")
                                                               : std::string("not-kept"));
        }
        Log(LogLevel::Warn, line);
    }
    if (sink != nullptr) sink->ScanEnded(report);
    switch (report.outcome.kind) {
        case ScanOutcome::Kind::Clean: return 0;
        case ScanOutcome::Kind::Infected: return 1;
        case ScanOutcome::Kind::Error: return -1;
        case ScanOutcome::Kind::TooLarge: return -1;
    }
    return -1;
}

void HostServices::PruneNowAndThen(const std::string& quarantine, const QuarantineLimits& limits,
                                   std::chrono::steady_clock::time_point now) {
    constexpr auto kInterval = std::chrono::hours(1);
    if (now.time_since_epoch().count() < pruneDue_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(quarantineMutex_, std::try_to_lock);
    if (!lock.owns_lock() || std::chrono::steady_clock::now() - lastPrune_ < kInterval) return;
    lastPrune_ = std::chrono::steady_clock::now();
    pruneDue_.store((lastPrune_ + kInterval).time_since_epoch().count(), std::memory_order_relaxed);
    PruneQuarantine(quarantine, {0, limits.maxAge}, 0);
}

bool HostServices::MakeRoom(const std::string& quarantine, const QuarantineLimits& limits, uint64_t size,
                            std::string& why) {
    if (limits.maxBytes > 0 && size > limits.maxBytes) {
        why = "the original (" + std::to_string(size) + " bytes) is larger than the whole quarantine may be (" +
              std::to_string(limits.maxBytes >> 20) + " MB, quarantine_max_size_mb)";
        return false;
    }
    PruneQuarantine(quarantine, limits, size);
    return true;
}

void HostServices::Withhold(const std::string& path, ScanRequest& request, ScanReport& report, const std::string& spool,
                            const std::string& quarantine, const QuarantineLimits& limits) {
    const bool infected = report.outcome.kind == ScanOutcome::Kind::Infected;
    const auto fail_closed = [&report](const char* event, const std::string& reason) {
        report.failClosed = true;
        Log(LogLevel::Error, LogLine(event).Add("conn", report.connection).Add("reason", reason));
    };
    // A message withheld after a failed scan may well be clean: it is never dropped
    // without its original kept. An infected one is never delivered: when the quarantine
    // cannot take it, the notice says so and the log says why.
    if (!infected && quarantine.empty()) return fail_closed("quarantine-failed", "no quarantine folder");
    std::string error;
    std::string kept;
    bool keepFailed = false;
    // Held from the room made to the move, so that two originals do not count on the same room.
    std::unique_lock keeping(quarantineMutex_, std::defer_lock);
    if (!quarantine.empty()) {
        keeping.lock();
        if (!MakeRoom(quarantine, limits, report.size, error) ||
            !ReserveQuarantineFile(quarantine, report.connection, kept, error)) {
            if (!infected) return fail_closed("quarantine-failed", error);
            Log(LogLevel::Error, LogLine("quarantine-failed")
                                     .Add("conn", report.connection)
                                     .Add("reason", error)
                                     .Add("action", "notice"));
            keepFailed = true;
            kept.clear();
        }
    }

    OriginalHeaders headers;
    ReadOriginalHeaders(path, headers, error);  // a notice without them still says what happened
    NoticeReason reason;
    reason.infected = infected;
    reason.detail = report.outcome.detail;
    reason.verdict = report.outcome.Verdict();
    std::string notice;
    const auto write_notice = [&] {
        reason.kept = kept.empty() ? std::string() : std::filesystem::path(kept).filename().string();
        reason.keepFailed = keepFailed;
        const std::string text = ComposeNotice(headers, reason, std::chrono::system_clock::now(), NextUniqueIdHex());
        error.clear();
        if (WriteNoticeFile(spool, text, notice, error) && notice.size() < KYPH_PATH_SIZE) return true;
        if (!notice.empty()) std::remove(notice.c_str());
        if (error.empty()) error = "notice path too long";
        return false;
    };
    if (!write_notice()) {
        if (!kept.empty()) DropQuarantineFile(kept);
        return fail_closed("notice-failed", error);
    }
    if (!kept.empty() && !MoveIntoQuarantine(path, kept, error)) {
        std::remove(notice.c_str());
        DropQuarantineFile(kept);
        if (!infected) return fail_closed("quarantine-failed", error);
        // A full disk, say: the infected original still goes, behind a notice that says so.
        Log(LogLevel::Error,
            LogLine("quarantine-failed").Add("conn", report.connection).Add("reason", error).Add("action", "notice"));
        kept.clear();
        keepFailed = true;
        if (!write_notice()) return fail_closed("notice-failed", error);
    }
    // The plug-in delivers, and later deletes, the file named in the path buffer; the
    // original is no longer its to delete.
    std::memcpy(request.filePath, notice.c_str(), notice.size() + 1);
    if (kept.empty()) std::remove(path.c_str());
    report.quarantined = kept;
    report.replaced = true;
}

}  // namespace host
