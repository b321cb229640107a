// The proxy's log: one event per line, "TIME LEVEL EVENT key=value ...", to
// standard error, a file or the system log. Safe to use from any thread.
#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace host {

// Notice is for the proxy's life events (listening, reload, shutdown): shown at every level.
enum class LogLevel {
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
    Notice = 4
};

bool ParseLogLevel(std::string_view text, LogLevel& level);
const char* LogLevelName(LogLevel level);

// An event name followed by key=value pairs. A value that is empty or holds a
// blank, a quote, '=' or a control character is quoted, with '"' and '\' escaped
// and control characters written as \xHH, so that one event stays one line.
class LogLine {
public:
    // Room for a usual line from the start: it is not grown piece by piece.
    explicit LogLine(std::string_view event) {
        text_.reserve(kUsualSize);
        text_ = event;
    }
    LogLine& Add(std::string_view key, std::string_view value);
    LogLine& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
    LogLine& Add(std::string_view key, const std::string& value) { return Add(key, std::string_view(value)); }
    template <std::integral T>
    LogLine& Add(std::string_view key, T value) {
        char digits[24];  // any 64-bit number and its sign
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return Raw(key, std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    LogLine& Add(std::string_view key, bool value) { return Raw(key, value ? "yes" : "no"); }
    const std::string& Text() const noexcept { return text_; }

private:
    static constexpr size_t kUsualSize = 160;
    LogLine& Raw(std::string_view key, std::string_view value);
    std::string text_;
};

// Lines go to standard error, a file or the system log. A destination that fails (a
// reader that went away, a full disk) never stops the proxy: the line goes to the
// other one (the system log after standard error or the file, standard error after
// the system log), and a line neither takes is counted as lost; the count is logged
// where lines are taken again.
class Logger {
public:
    // Takes one line without its newline; false (reason says why) when it could not.
    using Destination = std::function<bool(LogLevel level, std::string_view line, std::string& reason)>;

    static Logger& Instance();

    void SetLevel(LogLevel level) noexcept { level_.store(static_cast<int>(level)); }
    bool Enabled(LogLevel level) const noexcept { return static_cast<int>(level) >= level_.load(); }
    // Appends to the file from now on; false (and the old target kept) when it cannot be opened.
    bool OpenFile(const std::string& path, std::string& error);
    // The system log from now on (lines without the time, the level as its severity).
    void UseSystemLog();
    // Standard error again (a file opened before is closed).
    void UseStandardError();
    // Tests capture lines here instead of the stream; null restores the stream.
    void SetSink(std::function<void(std::string_view)> sink);
    // Tests: these in place of the destination and its fallback; nulls restore the real ones.
    void SetDestinations(Destination primary, Destination fallback);
    // Lines no destination took since the count was last logged.
    uint64_t LostLines();

    void Write(LogLevel level, std::string_view text);
    void Write(LogLevel level, const LogLine& line) { Write(level, line.Text()); }

private:
    enum class Target {
        Stderr,
        File,
        Syslog
    };
    // How a line goes while nothing is failing: to standard error or the file with one
    // write and no lock (the system keeps each line whole), or under mutex_ (a sink, test
    // destinations, the system log, a failing destination, lost lines to report).
    enum class Route {
        Locked,
        Stderr,
        File
    };
    Logger() = default;
    ~Logger();
    // Under mutex_. line ends with its newline; textAt: where its text begins after the time
    // and level. primaryFailure: why the primary destination has just refused this line
    // (it is not tried again), or null.
    void Deliver(LogLevel level, const std::string& line, size_t textAt, const std::string* primaryFailure);
    void UpdateRoute();  // under mutex_
    bool DeliverTo(bool primary, LogLevel level, const std::string& line, size_t textAt, std::string& reason);
    bool Put(bool primary, LogLevel level, const std::string& line, size_t textAt, std::string& reason);
    Target FallbackTarget() const noexcept { return target_ == Target::Syslog ? Target::Stderr : Target::Syslog; }

    std::atomic<int> level_{static_cast<int>(LogLevel::Info)};
    std::atomic<Route> route_{Route::Stderr};
    // The file lines go to. A file replaced stays open (in files_) until the process
    // ends: a line on its way without the lock may still be written to it.
    std::atomic<platform::File*> file_{nullptr};
    std::mutex mutex_;
    Target target_ = Target::Stderr;  // under mutex_, as are the rest
    std::vector<std::unique_ptr<platform::File>> files_;
    std::function<void(std::string_view)> sink_;
    Destination testPrimary_, testFallback_;
    bool primaryFailing_ = false;  // the fallback has been told, once for this failure
    uint64_t lost_ = 0;
};

inline void Log(LogLevel level, const LogLine& line) { Logger::Instance().Write(level, line); }
inline bool LogEnabled(LogLevel level) { return Logger::Instance().Enabled(level); }

}  // namespace host
