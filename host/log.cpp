/*
 * Turns log events into stamped lines and tries to get each to a destination, in one of two ways.
 * While nothing is wrong, Logger::Write formats into a per-thread buffer, reads route_ and writes
 * to the file or standard error without taking mutex_. Otherwise it takes the lock and goes
 * through Deliver, which tries the primary destination, then the fallback, and counts in lost_
 * what neither accepts. UpdateRoute derives route_ from the state under mutex_, so a change to
 * that state must be followed by a call to it before the lock is released.
 */
#include "host/log.h"

#include <chrono>
#include <cerrno>
#include <cstring>

#include "host/platform/syslog.h"

namespace host {

// The match is exact and lower-case, and level is left as it was on failure. "notice" is not
// accepted: as the highest level it would, as a threshold, hide errors too.
bool ParseLogLevel(std::string_view text, LogLevel& level) {
    static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
        {"debug", LogLevel::Debug}, {"info", LogLevel::Info}, {"warn", LogLevel::Warn}, {"error", LogLevel::Error}};
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            level = value;
            return true;
        }
    }
    return false;
}

const char* LogLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Warn: return "warn";
        case LogLevel::Error: return "error";
        case LogLevel::Notice: return "notice";
    }
    return "?";
}

LogLine& LogLine::Add(std::string_view key, std::string_view value) {
    bool plain = !value.empty();
    for (const char c : value) {
        // A backslash forces quotes too, since it starts an escape inside them. The cast keeps
        // bytes from 0x80 up, such as UTF-8 text, from comparing as negative where char is signed.
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            plain = false;
            break;
        }
    }
    if (plain) return Raw(key, value);
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // A newline comes out as \x0A: four characters and the terminating null, within the
            // eight.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            quoted += hex;
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return Raw(key, quoted);
}

// Nothing is escaped here, so a key must be plain already; numbers and yes/no come straight here
// because they need no quotes.
LogLine& LogLine::Raw(std::string_view key, std::string_view value) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += value;
    return *this;
}

Logger& Logger::Instance() {
    static Logger logger;
    return logger;
}

Logger::~Logger() = default;

void Logger::UpdateRoute() {
    // The path without the lock is open only when no sink, test destination, failure or lost count
    // has to be looked at. During a failure lines stay under the lock, where Deliver tries the
    // primary again for each and so notices its recovery.
    const bool plain = !sink_ && !testPrimary_ && !primaryFailing_ && lost_ == 0;
    route_.store(!plain || target_ == Target::Syslog ? Route::Locked
                 : target_ == Target::File           ? Route::File
                                                     : Route::Stderr,
                 std::memory_order_release);
}

bool Logger::OpenFile(const std::string& path, std::string& error) {
    // Unbuffered, appending: each line one write, which lands whole at the end, and
    // nothing of a line that failed stays behind in a buffer.
    auto file = std::make_unique<platform::File>();
    // Opened before the lock is taken, so a slow open holds up no other thread's line and a failed
    // one changes nothing.
    int openError = 0;
    if (!file->Open(path.c_str(), platform::File::Mode::AppendOnly, &openError)) {
        error = path + ": " + std::strerror(openError);
        return false;
    }
    std::lock_guard lock(mutex_);
    // The pointer is stored before UpdateRoute releases the route that leads to it; the other way
    // round, a thread could read Route::File and still find the old pointer.
    file_.store(file.get(), std::memory_order_release);
    files_.push_back(std::move(file));
    target_ = Target::File;
    UpdateRoute();
    return true;
}

void Logger::UseSystemLog() {
    std::lock_guard lock(mutex_);
    target_ = Target::Syslog;
    UpdateRoute();
}

void Logger::UseStandardError() {
    std::lock_guard lock(mutex_);
    // A thread that has already read Route::File may load this null, which WriteLine takes to mean
    // standard error.
    file_.store(nullptr, std::memory_order_release);
    target_ = Target::Stderr;
    UpdateRoute();
}

void Logger::SetSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    UpdateRoute();
}

void Logger::SetDestinations(Destination primary, Destination fallback) {
    std::lock_guard lock(mutex_);
    testPrimary_ = std::move(primary);
    testFallback_ = std::move(fallback);
    // The new destinations start afresh: an earlier failure is forgotten, and lines lost before
    // are not reported to them.
    primaryFailing_ = false;
    lost_ = 0;
    UpdateRoute();
}

uint64_t Logger::LostLines() {
    std::lock_guard lock(mutex_);
    return lost_;
}

namespace {

// value's last `width` decimal digits, zero-padded.
char* PutDigits(char* at, unsigned value, int width) {
    // Filled from the right: 7 at width 3 gives 007, and a value too wide for its field loses its
    // leading digits.
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    return at + width;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ LEVEL " appended to line: written digit by digit, as it is
// for every line.
void AppendStamp(std::string& line, LogLevel level) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto day = floor<days>(now);
    const year_month_day date{day};
    // The time since midnight UTC, cut down to whole milliseconds, so that the fraction fits three
    // digits.
    const hh_mm_ss time{floor<milliseconds>(now - day)};
    char stamp[32];
    char* at = PutDigits(stamp, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    *at++ = '-';
    at = PutDigits(at, static_cast<unsigned>(date.month()), 2);
    *at++ = '-';
    at = PutDigits(at, static_cast<unsigned>(date.day()), 2);
    *at++ = 'T';
    at = PutDigits(at, static_cast<unsigned>(time.hours().count()), 2);
    *at++ = ':';
    at = PutDigits(at, static_cast<unsigned>(time.minutes().count()), 2);
    *at++ = ':';
    at = PutDigits(at, static_cast<unsigned>(time.seconds().count()), 2);
    *at++ = '.';
    at = PutDigits(at, static_cast<unsigned>(time.subseconds().count()), 3);
    *at++ = 'Z';
    *at++ = ' ';
    line.append(stamp, static_cast<size_t>(at - stamp));
    line += LogLevelName(level);
    line += ' ';
}

// For the lines the logger writes about itself; the stamp's size serves as their textAt.
std::string Stamp(LogLevel level) {
    std::string stamp;
    AppendStamp(stamp, level);
    return stamp;
}

// Syslog's severities: 3 error, 4 warning, 5 notice, 6 informational, 7 debug.
int Severity(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return 7;
        case LogLevel::Info: return 6;
        case LogLevel::Warn: return 4;
        case LogLevel::Error: return 3;
        case LogLevel::Notice: return 5;
    }
    return 6;
}

const char* TargetName(bool syslog, bool file) { return syslog ? "syslog" : file ? "file" : "stderr"; }

// line ends with its newline: one write for the whole line, to the file or, when
// there is none, standard error. 0, or the errno value of the failure.
int WriteLine(platform::File* file, const std::string& line) {
    // Cleared first, so that a failure that sets no errno, as a short write may not, is reported
    // as EIO and not as some earlier error.
    errno = 0;
    const bool written = file != nullptr ? file->Write(line.data(), line.size()) == line.size()
                                         : platform::WriteStandardError(line.data(), line.size());
    return written ? 0 : errno != 0 ? errno : EIO;
}

bool WriteLine(platform::File* file, const std::string& line, std::string& reason) {
    const int error = WriteLine(file, line);
    if (error != 0) reason = std::strerror(error);
    return error == 0;
}

}  // namespace

// One attempt at one destination, with no counting or retry. The last character is cut off
// unchecked, so line must end with its newline.
bool Logger::Put(bool primary, LogLevel level, const std::string& line, size_t textAt, std::string& reason) {
    const std::string_view bare = std::string_view(line).substr(0, line.size() - 1);  // without the newline
    if (testPrimary_) {
        if (primary) return testPrimary_(level, bare, reason);
        if (testFallback_) return testFallback_(level, bare, reason);
        reason = "no fallback";
        return false;
    }
    switch (primary ? target_ : FallbackTarget()) {
        case Target::Stderr: return WriteLine(nullptr, line, reason);
        case Target::File: return WriteLine(file_.load(std::memory_order_acquire), line, reason);
        // The stamp is left out: at level info it takes 25 characters for the time and 5 for the
        // level, so textAt is 30.
        case Target::Syslog: return host_os::WriteSystemLog(Severity(level), bare.substr(textAt), reason);
    }
    return false;
}

// The lost lines' count goes first, so that it is seen where the lines resume.
bool Logger::DeliverTo(bool primary, LogLevel level, const std::string& line, size_t textAt, std::string& reason) {
    if (lost_ > 0) {
        const std::string stamp = Stamp(LogLevel::Warn);
        const std::string report = stamp + LogLine("log-lines-lost").Add("count", lost_).Text() + '\n';
        // If the report is refused, the line itself is not tried and lost_ keeps its count for the
        // next attempt.
        if (!Put(primary, LogLevel::Warn, report, stamp.size(), reason)) return false;
        lost_ = 0;
    }
    return Put(primary, level, line, textAt, reason);
}

void Logger::Deliver(LogLevel level, const std::string& line, size_t textAt, const std::string* primaryFailure) {
    std::string reason;
    if (primaryFailure != nullptr) {
        reason = *primaryFailure;
    } else if (DeliverTo(true, level, line, textAt, reason)) {
        primaryFailing_ = false;
        return;
    }
    // The note goes out at the first failure, and again only after a success of the primary has
    // cleared the flag.
    if (!primaryFailing_) {
        primaryFailing_ = true;
        const std::string stamp = Stamp(LogLevel::Warn);
        const Target fallback = FallbackTarget();
        const std::string note =
            stamp +
            LogLine("log-failed")
                .Add("destination",
                     testPrimary_ ? "test" : TargetName(target_ == Target::Syslog, target_ == Target::File))
                .Add("reason", reason)
                .Add("fallback", testPrimary_ ? "test" : TargetName(fallback == Target::Syslog, false))
                .Text() +
            '\n';
        std::string ignored;
        // The note counts as a line of its own: if the fallback refuses everything, a first
        // failure takes lost_ from 0 to 1 here and to 2 below.
        if (!DeliverTo(false, LogLevel::Warn, note, stamp.size(), ignored)) ++lost_;
    }
    if (!DeliverTo(false, level, line, textAt, reason)) ++lost_;
}

void Logger::Write(LogLevel level, std::string_view text) {
    if (!Enabled(level)) return;
    // Each thread formats its lines in a buffer of its own, kept from line to line: a line
    // costs no allocation. The slow path below works on a copy, so a sink or a fallback
    // that logs again on this thread cannot meet a buffer in use.
    thread_local std::string formatted;
    if (formatted.capacity() > 64 * 1024) std::string().swap(formatted);  // after an unusually long line
    formatted.clear();
    AppendStamp(formatted, level);
    const size_t textAt = formatted.size();
    formatted += text;
    formatted += '\n';
    // Pairs with the release store in UpdateRoute, so the file_ stored before that route is
    // visible below.
    const Route route = route_.load(std::memory_order_acquire);
    int error = 0;
    if (route != Route::Locked) {
        error = WriteLine(route == Route::File ? file_.load(std::memory_order_acquire) : nullptr, formatted);
        if (error == 0) return;
    }
    std::string line = formatted;
    std::lock_guard lock(mutex_);
    // A sink replaces delivery altogether: it gets the line with its stamp, and neither the
    // fallback nor the lost count comes into play.
    if (sink_) {
        line.pop_back();
        sink_(line);
        return;
    }
    const std::string reason = error != 0 ? std::strerror(error) : std::string();
    // After a failed write above, the reason sends Deliver straight to the fallback; otherwise
    // null has it try the primary first.
    Deliver(level, line, textAt, error != 0 ? &reason : nullptr);
    // Deliver may have changed primaryFailing_ or lost_: a failure moves the next lines under the
    // lock, and a recovery with nothing left to report lets them go without it again.
    UpdateRoute();
}

}  // namespace host
