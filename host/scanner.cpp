/*
 * Judges one message file per call through the backend MakeScanner picks from the configuration: a
 * string search in this process, a child program whose exit code is the answer, or a clamd daemon
 * fed over a socket. The in-process and clamd scans pull the file through MessageFile in blocks,
 * while the command scan hands over only the path. Every clamd call builds its own ClamdExchange,
 * connects first and then runs one command, with a single deadline from the connect to the reply.
 * Failures come back as a ScanOutcome too, with a short reason.
 */
#include "host/scanner.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstring>

#include "host/eicar.h"
#include "host/thread_block.h"
#include "host/platform/process.h"
#include "platform/file.h"

namespace host {

// The detail is appended as it stands, so whoever fills it must already have made it one token.
std::string ScanOutcome::Verdict() const {
    switch (kind) {
        case Kind::Clean: return "clean";
        case Kind::Infected: return "infected:" + detail;
        case Kind::Error: return "error:" + detail;
        case Kind::TooLarge: return "unscanned:" + detail;
    }
    return "error:unknown";
}

namespace {

// One token for the log and the notice: blanks become '-'.
std::string Tokenise(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // Tabs, '=' and quotes go as well, so that the token cannot end a key=value field or a quoted
    // text early: a b="c" becomes a-b--c-.
    for (char& c : text) {
        if (c == ' ' || c == '\t' || c == '=' || c == '"') c = '-';
    }
    if (text.size() > 120) text.resize(120);
    // Text that was empty or held only trailing blanks comes back as "unknown", so callers never
    // get an empty token.
    return text.empty() ? "unknown" : text;
}

// Also the largest INSTREAM chunk, so it must fit the 32-bit length in front of each chunk.
constexpr size_t kReadBlock = 64 * 1024;

// The message file, read in blocks of up to kReadBlock bytes. Where the open file
// tells its size, the reads are sized from it: none is spent finding the end.
class MessageFile {
public:
    // A failed open is only remembered; callers ask Opened() before the first Next.
    explicit MessageFile(const std::string& path) {
        opened_ = file_.Open(path.c_str(), platform::File::Mode::Read, nullptr);
        // A size of 0 may be a file that does not tell its size: read until a read comes back short.
        sized_ = opened_ && file_.Facts(facts_) && facts_.size > 0;
    }
    bool Opened() const noexcept { return opened_; }
    // Next gives 0 for the end and for a read error alike; this tells them apart once the loop is
    // over.
    bool Failed() const noexcept { return file_.Failed(); }

    // The next bytes into out (room for kReadBlock); 0 at the end or at a failure.
    size_t Next(char* out) noexcept {
        if (ended_) return 0;
        // With a known size of 100000 the reads ask for 65536 and then 34464 bytes, and no third
        // read is made.
        const size_t wanted =
            sized_ ? static_cast<size_t>(std::min<uint64_t>(kReadBlock, facts_.size - read_)) : kReadBlock;
        const size_t got = wanted > 0 ? file_.Read(out, wanted) : 0;
        read_ += got;
        // A short read ends the file in both modes. With a known size the reading also stops at
        // that size, so bytes appended after the opening are not read.
        ended_ = got < wanted || (sized_ && read_ == facts_.size);
        return got;
    }

    // What the whole file holds, once known: -1 before.
    int64_t Size() const noexcept {
        // The size told at opening holds even when reading stopped early, as on a find. Without it
        // the count stands only after the end was reached, since a partial count would be too low.
        if (sized_) return static_cast<int64_t>(facts_.size);
        return ended_ && !Failed() ? static_cast<int64_t>(read_) : -1;
    }

private:
    platform::File file_;
    platform::FileFacts facts_;
    bool opened_ = false;
    bool sized_ = false;
    bool ended_ = false;
    // Bytes handed out so far. While sized_, it stays at or below facts_.size, which keeps the
    // subtraction in Next from wrapping.
    uint64_t read_ = 0;
};

}  // namespace

// The first line that gives a name wins, and the name is its last word before FOUND: "/tmp/m:
// Some-Test FOUND" gives "Some-Test".
std::string FoundName(const std::string& output) {
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        // The last line may lack its newline; pos then lands past the end and the loop stops.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // The leading space is part of the match, so a line that is just "FOUND" is passed over.
        if (!line.ends_with(" FOUND")) continue;
        line.resize(line.size() - 6);
        const size_t start = line.rfind(' ');
        const std::string name = start == std::string::npos ? line : line.substr(start + 1);
        // Two blanks before FOUND leave an empty last word; the search then goes on with the next
        // line.
        if (!name.empty()) return Tokenise(name);
    }
    return {};
}

// ---- builtin ----------------------------------------------------------------

ScanOutcome BuiltinScanner::Scan(const std::string& path) {
    MessageFile file(path);
    if (!file.Opened()) return ScanOutcome::Failed("unreadable");
    // One finder is fed all the blocks in file order.
    EicarFinder finder;
    const ThreadBlock block(kReadBlock);  // filled by each read before it is searched
    // The loop ends at a find, at the end of the file or at a failed read. The last two both give
    // n = 0, so Failed() has to be asked afterwards.
    size_t n = 0;
    while (!finder.Found() && (n = file.Next(block.get())) > 0) finder.Feed(block.get(), n);
    // Without this check a file cut short by a read error would pass as clean.
    if (file.Failed()) return ScanOutcome::Failed("read-error");
    ScanOutcome outcome = finder.Found() ? ScanOutcome::Infected(EicarFinder::kName) : ScanOutcome::Clean();
    outcome.fileSize = file.Size();
    return outcome;
}

// ---- command ----------------------------------------------------------------

CommandScanner::CommandScanner(std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout)
    : program_(std::move(program)), args_(std::move(args)), timeout_(timeout) {}

// With the arguments -q {} -x the file lands between -q and -x; with -q alone it goes last.
std::vector<std::string> CommandScanner::CommandFor(const std::string& path) const {
    std::vector<std::string> argv{program_};
    bool placed = false;
    for (const std::string& a : args_) {
        // Only an argument that is exactly "{}" is replaced, each time it occurs; "--file={}" is
        // passed on unchanged.
        if (a == "{}") {
            argv.push_back(path);
            placed = true;
        } else {
            argv.push_back(a);
        }
    }
    if (!placed) argv.push_back(path);
    return argv;
}

ScanOutcome CommandScanner::Scan(const std::string& path) {
    const host_os::ChildResult run = host_os::RunChild(CommandFor(path), timeout_, 16 * 1024);
    // Only a program that exited has an exit code to judge, so the other two states return before
    // it is looked at.
    switch (run.status) {
        case host_os::ChildResult::Status::NotStarted: return ScanOutcome::Failed("not-started");
        case host_os::ChildResult::Status::TimedOut: return ScanOutcome::Failed("timeout");
        case host_os::ChildResult::Status::Exited: break;
    }
    if (run.exitCode == 0) return ScanOutcome::Clean();
    if (run.exitCode == 1) {
        const std::string name = FoundName(run.output);
        // The exit code alone decides that the file is infected; output without a usable name only
        // costs the name.
        return ScanOutcome::Infected(name.empty() ? "found-by-command" : name);
    }
    // Exit code 2, for example, gives the verdict "error:exit-2".
    return ScanOutcome::Failed("exit-" + std::to_string(run.exitCode));
}

// Looks the program up without running it. The path found is dropped: Scan passes the configured
// name on again.
bool CommandScanner::Check(std::string& error) {
    std::string path, why;
    if (host_os::FindProgram(program_, path, why)) return true;
    error = "scanner command " + program_ + " cannot be run: " + why;
    return false;
}

// ---- clamd ------------------------------------------------------------------

namespace {

// Drives one clamd exchange on a private io_context, every step bounded by one deadline.
class ClamdExchange {
public:
    // The clock starts here and not at the first send: with a time-out of 30 seconds, a connect
    // that takes 10 leaves 20 for the rest.
    explicit ClamdExchange(std::chrono::milliseconds timeout) : deadline_(std::chrono::steady_clock::now() + timeout) {}

    // Sends the command, the file as chunks with a length in front, and an empty chunk, then reads
    // one NUL-ended reply for Judge. The socket must be connected and the file open. A chunk of
    // 1000 bytes goes out as 00 00 03 E8 and then its bytes.
    template <typename Socket>
    ScanOutcome Run(Socket& socket, MessageFile& file) {
        // The array's own terminator is that NUL, hence sizeof below: 10 bytes are sent, not 9.
        static constexpr char kCommand[] = "zINSTREAM";  // the 'z' form ends with a NUL
        if (!Write(socket, asio::buffer(kCommand, sizeof kCommand))) return Broken(socket, "send");
        const ThreadBlock block(kReadBlock);
        size_t n = 0;
        bool sent = true;
        // A failed write only ends the loop; whether a reply is still worth reading is settled
        // further down.
        while (sent && (n = file.Next(block.get())) > 0) {
            const std::array<unsigned char, 4> size = BigEndian(static_cast<uint32_t>(n));
            // Length and data go out in one gathered write without being copied together. Both are
            // only referred to, which holds because Write leaves no operation pending when it
            // returns.
            const std::array<asio::const_buffer, 2> parts{asio::buffer(size), asio::buffer(block.get(), n)};
            sent = Write(socket, parts);
        }
        // Asked before the empty chunk is sent: that chunk would tell clamd the stream is
        // complete, and it would judge a truncated message.
        if (file.Failed()) return ScanOutcome::Failed("read-error");
        if (sent) {
            // A length of zero marks the end of the stream.
            const std::array<unsigned char, 4> end{};
            sent = Write(socket, asio::buffer(end));
        }
        // A write that ran out of time has closed the socket, so no reply can come; any other
        // failed write goes on to read one.
        if (!sent && std::chrono::steady_clock::now() >= deadline_) return Broken(socket, "timeout");
        // clamd may answer and close early (a size limit); its reply says why.
        std::string reply;
        // The handler writes to these locals by reference. They must outlive it, so the time-out
        // path closes the socket and runs the handler before returning.
        bool done = false;
        asio::error_code error;
        asio::async_read_until(socket, asio::dynamic_buffer(reply, 4096), '\0',
                               [&](asio::error_code ec, size_t) { error = ec, done = true; });
        if (!Wait(done)) return Broken(socket, "timeout");
        // Text that arrived before an error, such as the peer closing, is still judged; only an
        // empty reply is a failure, named after the side that broke off.
        if (error && reply.empty()) return ScanOutcome::Failed(sent ? "no-reply" : "send");
        ScanOutcome outcome = Judge(reply);
        // Stays -1 when clamd stopped the sending early and the file had not told its size.
        outcome.fileSize = file.Size();
        return outcome;
    }

    // An INSTREAM whose first chunk is announced at `bytes`, then the end of what we send:
    // true when clamd refuses it for its size. It judges the announced size on arrival and
    // answers at once; one that takes it finds the data missing and closes without a word.
    template <typename Socket>
    bool RefusesSize(Socket& socket, uint64_t bytes) {
        static constexpr char kCommand[] = "zINSTREAM";
        // The length field has 32 bits, so a larger size is announced as 4294967295, the most it
        // can say.
        const std::array<unsigned char, 4> size =
            BigEndian(static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
        const std::array<asio::const_buffer, 2> parts{asio::buffer(kCommand, sizeof kCommand), asio::buffer(size)};
        // False here means "not known to refuse", the same as for a missing answer.
        if (!Write(socket, parts)) return false;
        asio::error_code ignored;
        socket.shutdown(Socket::shutdown_send, ignored);
        std::string reply;
        bool done = false;
        asio::async_read_until(socket, asio::dynamic_buffer(reply, 256), '\0',
                               [&](asio::error_code, size_t) { done = true; });
        // The result is taken before Cancel, which runs a read still pending and would set done
        // even though no answer came in time.
        const bool answered = Wait(done);
        Cancel(socket);
        return answered && IsSizeLimit(reply);
    }

    // clamd's answer to a stream longer than its StreamMaxLength.
    static bool IsSizeLimit(const std::string& reply) {
        return reply.find("INSTREAM size limit exceeded") != std::string::npos;
    }

    // PING, answered by PONG; false with why in reason.
    template <typename Socket>
    bool Ping(Socket& socket, std::string& reason) {
        static constexpr char kCommand[] = "zPING";
        if (!Write(socket, asio::buffer(kCommand, sizeof kCommand))) {
            reason = TimedOut() ? "no answer in time" : "send: " + lastError_.message();
            Cancel(socket);
            return false;
        }
        std::string reply;
        bool done = false;
        asio::error_code error;
        asio::async_read_until(socket, asio::dynamic_buffer(reply, 256), '\0',
                               [&](asio::error_code ec, size_t) { error = ec, done = true; });
        if (!Wait(done)) {
            reason = "no answer in time";
            Cancel(socket);
            return false;
        }
        while (!reply.empty() && (reply.back() == '\0' || reply.back() == '\n')) reply.pop_back();
        // The reply is looked at before the error, so a PONG followed by a close still counts.
        if (reply == "PONG") return true;
        reason = reply.empty() ? "no answer (" + error.message() + ")" : "it answered '" + Tokenise(reply) + "'";
        return false;
    }

    // The cause of a failure is left in lastError_ for the caller's message; running out of time
    // is recorded there as timed_out.
    template <typename Socket, typename Endpoint>
    bool Connect(Socket& socket, const Endpoint& endpoint) {
        bool done = false;
        asio::error_code error;
        socket.async_connect(endpoint, [&](asio::error_code ec) { error = ec, done = true; });
        if (!Wait(done)) {
            lastError_ = asio::error::timed_out;
            Cancel(socket);
            return false;
        }
        lastError_ = error;
        return !error;
    }

    bool TimedOut() const { return std::chrono::steady_clock::now() >= deadline_; }
    const asio::error_code& LastError() const noexcept { return lastError_; }

    bool ConnectTcp(asio::ip::tcp::socket& socket, const HostPort& where) {
        // An address needs no lookup: a resolver starts a thread of its own, which the
        // context then joins when the scan ends (and which, under Wine, can hang there).
        asio::error_code notAddress;
        const asio::ip::address address = asio::ip::make_address(where.host, notAddress);
        if (!notAddress) return Connect(socket, asio::ip::tcp::endpoint(address, where.port));
        asio::ip::tcp::resolver resolver(io_);
        bool done = false;
        asio::error_code error;
        asio::ip::tcp::resolver::results_type endpoints;
        resolver.async_resolve(where.host, std::to_string(where.port),
                               [&](asio::error_code ec, asio::ip::tcp::resolver::results_type r) {
                                   error = ec, endpoints = std::move(r), done = true;
                               });
        if (!Wait(done)) {
            lastError_ = asio::error::timed_out;
            // The lookup's handler writes to the locals above, so it is cancelled and then run to
            // its end before they go away.
            resolver.cancel();
            Drain();
            return false;
        }
        lastError_ = error;
        if (error) return false;
        // Still true from the lookup; without the reset Wait would return before the connect had
        // run.
        done = false;
        asio::async_connect(socket, endpoints,
                            [&](asio::error_code ec, const asio::ip::tcp::endpoint&) { error = ec, done = true; });
        if (!Wait(done)) {
            lastError_ = asio::error::timed_out;
            Cancel(socket);
            return false;
        }
        lastError_ = error;
        return !error;
    }

    // Sockets must be built on this context, since Wait runs no other, and must be gone before the
    // exchange is.
    asio::io_context& Io() noexcept { return io_; }

private:
    // Network byte order: 65536 becomes 00 01 00 00.
    static std::array<unsigned char, 4> BigEndian(uint32_t v) {
        return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    }

    // Anything not recognised ends as an error, a reply cut off halfway included, so only an exact
    // "OK" makes a message clean.
    static ScanOutcome Judge(std::string reply) {
        while (!reply.empty() && (reply.back() == '\0' || reply.back() == '\n')) reply.pop_back();
        // "stream: OK", "stream: NAME FOUND", "...ERROR"
        const size_t colon = reply.find(": ");
        // A reply without ": " is judged whole.
        const std::string status = colon == std::string::npos ? reply : reply.substr(colon + 2);
        if (status == "OK") return ScanOutcome::Clean();
        if (status.ends_with(" FOUND")) return ScanOutcome::Infected(Tokenise(status.substr(0, status.size() - 6)));
        // Sent as its answer to INSTREAM: no retry would make the message fit.
        if (IsSizeLimit(reply)) return ScanOutcome::TooLarge();
        // "UNKNOWN COMMAND", for example, gives the detail "clamd:UNKNOWN-COMMAND".
        return ScanOutcome::Failed("clamd:" + Tokenise(reply));
    }

    // True only when all the bytes are written. The buffers need to live just for the call: it
    // returns after the handler has run, on a time-out by closing the socket first.
    template <typename Socket, typename Buffers>
    bool Write(Socket& socket, const Buffers& buffers) {
        bool done = false;
        asio::error_code error;
        asio::async_write(socket, buffers, [&](asio::error_code ec, size_t) { error = ec, done = true; });
        if (!Wait(done)) {
            lastError_ = asio::error::timed_out;
            Cancel(socket);
            return false;
        }
        lastError_ = error;
        return !error;
    }

    // Runs handlers until `done` or the deadline.
    bool Wait(const bool& done) {
        // A context that ran out of work stays stopped, and without a restart the next run would
        // return at once.
        io_.restart();
        while (!done) {
            // Zero means that the deadline passed or that no work is left; the caller's flag, set
            // by its handler on this same thread, tells whether the step finished.
            if (io_.run_one_until(deadline_) == 0) break;
        }
        return done;
    }

    // Has no deadline of its own, so whatever is pending must have been cancelled or its socket
    // closed beforehand.
    void Drain() {
        io_.restart();
        io_.run();
    }

    // Closing makes the pending operations end with an error, and Drain runs their handlers while
    // the locals they refer to still exist.
    template <typename Socket>
    void Cancel(Socket& socket) {
        asio::error_code ignored;
        socket.close(ignored);
        Drain();
    }

    // The clock outranks the reason given: past the deadline the failure is always "timeout".
    template <typename Socket>
    ScanOutcome Broken(Socket& socket, const char* reason) {
        Cancel(socket);
        return ScanOutcome::Failed(std::chrono::steady_clock::now() >= deadline_ ? "timeout" : reason);
    }

    asio::io_context io_{1};
    std::chrono::steady_clock::time_point deadline_;
    asio::error_code lastError_;  // of the last connect or write
};

}  // namespace

ClamdScanner::ClamdScanner(ClamdAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

ScanOutcome ClamdScanner::Scan(const std::string& path) {
    try {
        return Exchange(path);
    } catch (const std::system_error&) {
        return ScanOutcome::Failed("connect");  // e.g. a socket path too long for the platform
    }
}

ScanOutcome ClamdScanner::Exchange(const std::string& path) {
    MessageFile file(path);
    // Tried before connecting, so a file that cannot be opened costs clamd no connection.
    if (!file.Opened()) return ScanOutcome::Failed("unreadable");
    // Declared before the socket, which uses its context and so has to be destroyed first.
    ClamdExchange exchange(timeout_);
    if (address_.unixSocket) {
#if defined(ASIO_HAS_LOCAL_SOCKETS)
        asio::local::stream_protocol::socket socket(exchange.Io());
        if (!exchange.Connect(socket, asio::local::stream_protocol::endpoint(address_.path))) {
            return ScanOutcome::Failed("connect");
        }
        return exchange.Run(socket, file);
#else
        return ScanOutcome::Failed("no-unix-sockets");
#endif
    }
    asio::ip::tcp::socket socket(exchange.Io());
    if (!exchange.ConnectTcp(socket, address_.tcp)) return ScanOutcome::Failed("connect");
    return exchange.Run(socket, file);
}

bool ClamdScanner::Check(std::string& error) {
    // Returns false so that "Ping(...) || fail(reason)" is the whole result: true on PONG, else
    // error is filled from the reason Ping left.
    const auto fail = [&](const std::string& reason) {
        error = "scanner clamd at " + address_.Text() + " does not answer PING: " + reason;
        return false;
    };
    try {
        ClamdExchange exchange(timeout_);
        std::string reason;
        if (address_.unixSocket) {
#if defined(ASIO_HAS_LOCAL_SOCKETS)
            asio::local::stream_protocol::socket socket(exchange.Io());
            if (!exchange.Connect(socket, asio::local::stream_protocol::endpoint(address_.path))) {
                return fail("connect: " + exchange.LastError().message());
            }
            return exchange.Ping(socket, reason) || fail(reason);
#else
            return fail("this platform has no Unix sockets");
#endif
        }
        asio::ip::tcp::socket socket(exchange.Io());
        if (!exchange.ConnectTcp(socket, address_.tcp)) return fail("connect: " + exchange.LastError().message());
        return exchange.Ping(socket, reason) || fail(reason);
    } catch (const std::system_error& e) {
        return fail(e.what());  // e.g. a socket path too long for the platform
    }
}

std::string ClamdScanner::RefusesSize(uint64_t bytes) {
    // Stays false as well where the platform has no Unix sockets, and the result is then empty, as
    // when clamd cannot be reached.
    bool refused = false;
    try {
        ClamdExchange exchange(timeout_);
        if (address_.unixSocket) {
#if defined(ASIO_HAS_LOCAL_SOCKETS)
            asio::local::stream_protocol::socket socket(exchange.Io());
            if (!exchange.Connect(socket, asio::local::stream_protocol::endpoint(address_.path))) return {};
            refused = exchange.RefusesSize(socket, bytes);
#endif
        } else {
            asio::ip::tcp::socket socket(exchange.Io());
            if (!exchange.ConnectTcp(socket, address_.tcp)) return {};
            refused = exchange.RefusesSize(socket, bytes);
        }
    } catch (const std::system_error&) {
        return {};
    }
    if (!refused) return {};
    return "clamd at " + address_.Text() + " refuses streams of " + std::to_string(bytes) +
           " bytes (its StreamMaxLength is lower): messages between its limit and memory_limit_kb are " +
           "not scanned and go by over_limit, logged verdict=unscanned:scanner-limit; raise StreamMaxLength " +
           "in clamd.conf or lower memory_limit_kb";
}

std::unique_ptr<Scanner> MakeScanner(const Config& config) {
    const std::chrono::milliseconds timeout(std::chrono::seconds(config.scanTimeoutSeconds));
    switch (config.scanner) {
        case ScannerBackend::Builtin: return std::make_unique<BuiltinScanner>();
        case ScannerBackend::Command:
            return std::make_unique<CommandScanner>(config.scannerCommand, config.scannerArgs, timeout);
        case ScannerBackend::Clamd: return std::make_unique<ClamdScanner>(config.clamd, timeout);
    }
    // Reached only with a value outside the cases above; callers then still get a scanner and not
    // a null pointer.
    return std::make_unique<BuiltinScanner>();
}

}  // namespace host
