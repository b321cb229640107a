// The proxy's log: one event per line, "TIME LEVEL EVENT key=value ...", to
// standard error or a file. Safe to use from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace host {

// Notice is for the proxy's life events (listening, reload, shutdown): shown at every level.
enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Notice = 4 };

bool ParseLogLevel(std::string_view text, LogLevel& level);
const char* LogLevelName(LogLevel level);

// An event name followed by key=value pairs. A value that is empty or holds a
// blank, a quote, '=' or a control character is quoted, with '"' and '\' escaped
// and control characters written as \xHH, so that one event stays one line.
class LogLine {
public:
    explicit LogLine(std::string_view event) : text_(event) {}
    LogLine& Add(std::string_view key, std::string_view value);
    LogLine& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
    LogLine& Add(std::string_view key, const std::string& value) { return Add(key, std::string_view(value)); }
    template <std::integral T>
    LogLine& Add(std::string_view key, T value) {
        return Raw(key, std::to_string(value));
    }
    LogLine& Add(std::string_view key, bool value) { return Raw(key, value ? "yes" : "no"); }
    const std::string& Text() const noexcept { return text_; }

private:
    LogLine& Raw(std::string_view key, std::string_view value);
    std::string text_;
};

class Logger {
public:
    static Logger& Instance();

    void SetLevel(LogLevel level) noexcept { level_.store(static_cast<int>(level)); }
    bool Enabled(LogLevel level) const noexcept { return static_cast<int>(level) >= level_.load(); }
    // Appends to the file from now on; false (and the old target kept) when it cannot be opened.
    bool OpenFile(const std::string& path, std::string& error);
    // Tests capture lines here instead of the stream; null restores the stream.
    void SetSink(std::function<void(std::string_view)> sink);

    void Write(LogLevel level, std::string_view text);
    void Write(LogLevel level, const LogLine& line) { Write(level, line.Text()); }

private:
    Logger() = default;
    ~Logger();
    std::atomic<int> level_{static_cast<int>(LogLevel::Info)};
    std::mutex mutex_;
    std::FILE* file_ = nullptr;  // null: standard error
    std::function<void(std::string_view)> sink_;
};

inline void Log(LogLevel level, const LogLine& line) { Logger::Instance().Write(level, line); }
inline bool LogEnabled(LogLevel level) { return Logger::Instance().Enabled(level); }

}  // namespace host
