// pop3-relay: a minimal POP3 relay, the yardstick for the proxy in the system benchmarks.
//
// store mode (default): holds each positive RETR reply in memory until its terminating line
//   has arrived, then sends it on in one write. This is the bound for any proxy that must see
//   a whole message before its client does; everything else passes as it comes.
//   With --spool FOLDER each such reply's body goes to a file of its own instead: created
//   with O_EXCL in FOLDER, written as it arrives, read back whole once the reply has ended,
//   then unlinked and closed. That is the least a proxy that must hand each message to a
//   scanner as a file does per message: the floor under the proxy's own spool. As the proxy's
//   spool does, the files are spread over 16 subfolders (00 to 0f, made at start), one per
//   connection in turn, so that concurrent creates seldom wait for the same directory.
// pass mode: copies bytes both ways and looks at nothing.
//
//   pop3-relay --upstream HOST:PORT [--listen ADDR:PORT] [--mode store|pass] [--spool FOLDER]
//
// Prints "listening on ADDR:PORT" once it accepts (port 0 picks a free one). One thread per
// connection runs that connection's own io_context, so a connection's state needs no lock.
// TCP_NODELAY on both sockets: without it every small reply waits for a delayed ACK.
// Built and run on Linux only; it runs until it is killed.

#include <asio.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/reply_end.h"

namespace {

using asio::ip::tcp;
using bench::ReplyEnd;

enum class Mode {
    Store,
    Pass
};

constexpr std::size_t kReadSize = 64 * 1024;
// Past this a command or status line is passed on in pieces without being classified.
constexpr std::size_t kMaxLine = 8 * 1024;

constexpr unsigned kSpoolSubfolders = 16;

std::string SpoolSubfolder(const std::string& folder, unsigned index) {
    char name[8];
    std::snprintf(name, sizeof name, "/%02x", index % kSpoolSubfolders);
    return folder + name;
}

// The body of one held reply in a file of its own (see --spool).
class SpoolFile {
public:
    explicit SpoolFile(const std::string& folder) {
        static std::atomic<unsigned> next{0};
        folder_ = SpoolSubfolder(folder, next.fetch_add(1));
    }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() { Drop(); }

    void Create() {
        Drop();
        thread_local std::mt19937_64 random{std::random_device{}()};
        char name[4096];
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            std::snprintf(name, sizeof name, "%s/rsf%016llx.tmp", folder_.c_str(),
                          static_cast<unsigned long long>(random()));
            fd_ = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOATIME, 0600);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) Fail("create", name);
        path_ = name;
        size_ = 0;
    }

    void Write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail("write", path_.c_str());
            data += n, size -= static_cast<std::size_t>(n), size_ += static_cast<std::size_t>(n);
        }
    }

    // The whole body, appended to out; the file is gone after.
    void ReadBack(std::vector<char>& out) {
        const std::size_t at = out.size();
        out.resize(at + size_);
        for (std::size_t done = 0; done < size_;) {
            const ssize_t n = ::pread(fd_, out.data() + at + done, size_ - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail("read back", path_.c_str());
            done += static_cast<std::size_t>(n);
        }
        Drop();
    }

private:
    void Drop() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

    // A yardstick that cannot do its file work measures nothing: it stops, and the load sees it.
    [[noreturn]] static void Fail(const char* what, const char* path) {
        std::fprintf(stderr, "pop3-relay: %s %s: %s\n", what, path, std::strerror(errno));
        std::exit(1);
    }

    std::string folder_;
    std::string path_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// What the relay knows of a reply it is waiting for.
struct Expected {
    bool multiLine = false;
    bool retrieval = false;
};

// The server-to-client side of the dialogue: splits the server's bytes into replies, passes
// them on, and holds positive RETR replies whole when storing.
class ReplyStream {
public:
    ReplyStream(Mode mode, const std::string& spool) : mode_(mode) {
        if (!spool.empty()) file_ = std::make_unique<SpoolFile>(spool);
        expected_.push_back({});  // the greeting
    }

    // Called for each client command line, before it goes to the server.
    void OnCommand(std::string_view line) {
        expected_.push_back({bench::HasMultiLineReply(line), line.size() >= 4 && IsRetr(line)});
    }

    // Consumes one chunk from the server; appends what may go to the client now to `out`.
    void OnServerData(const char* data, std::size_t size, std::vector<char>& out) {
        while (size > 0) {
            std::size_t used = 0;
            switch (state_) {
                case State::StatusLine: used = TakeStatusLine(data, size, out); break;
                case State::PassBody: used = TakeBody(data, size, out); break;
                case State::HoldBody: used = TakeBody(data, size, out); break;
            }
            data += used;
            size -= used;
        }
    }

private:
    enum class State {
        StatusLine,
        PassBody,
        HoldBody
    };

    static bool IsRetr(std::string_view line) {
        auto up = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
        return up(line[0]) == 'R' && up(line[1]) == 'E' && up(line[2]) == 'T' && up(line[3]) == 'R';
    }

    std::size_t TakeStatusLine(const char* data, std::size_t size, std::vector<char>& out) {
        const void* lf = std::memchr(data, '\n', size);
        const std::size_t used = lf ? static_cast<const char*>(lf) - data + 1 : size;
        line_.append(data, used);
        if (!lf) {
            if (line_.size() > kMaxLine) {  // not a status line we can classify: pass it on
                out.insert(out.end(), line_.begin(), line_.end());
                line_.clear();
            }
            return used;
        }
        Expected expected;
        if (!expected_.empty()) {
            expected = expected_.front();
            expected_.pop_front();
        }
        const bool positive = line_.rfind("+OK", 0) == 0;
        if (positive && expected.multiLine) {
            replyEnd_.Reset();
            if (expected.retrieval && mode_ == Mode::Store) {
                held_.assign(line_.begin(), line_.end());
                held_.reserve(line_.size() + AnnouncedSize() + AnnouncedSize() / 16 + 64);
                if (file_) file_->Create();
                state_ = State::HoldBody;
            } else {
                out.insert(out.end(), line_.begin(), line_.end());
                state_ = State::PassBody;
            }
        } else {
            out.insert(out.end(), line_.begin(), line_.end());
        }
        line_.clear();
        return used;
    }

    std::size_t TakeBody(const char* data, std::size_t size, std::vector<char>& out) {
        const bool holding = state_ == State::HoldBody;
        std::vector<char>& into = holding ? held_ : out;
        const std::size_t end = replyEnd_.Feed(data, size);
        const std::size_t used = end == ReplyEnd::kNotFound ? size : end;
        if (holding && file_) file_->Write(data, used);
        else into.insert(into.end(), data, data + used);
        if (end == ReplyEnd::kNotFound) return used;
        // The whole reply is here: it goes out ahead of anything that follows it.
        if (holding) {
            if (file_) file_->ReadBack(held_);
            if (out.empty()) out.swap(held_);
            else out.insert(out.end(), held_.begin(), held_.end());
            held_.clear();
        }
        state_ = State::StatusLine;
        return used;
    }

    // "+OK 1234 octets": the size the server announces, to allocate the hold buffer once.
    std::size_t AnnouncedSize() const {
        std::size_t n = 0;
        for (std::size_t i = 4; i < line_.size() && line_[i] >= '0' && line_[i] <= '9' && n < (1u << 30); ++i) {
            n = n * 10 + static_cast<std::size_t>(line_[i] - '0');
        }
        return n;
    }

    Mode mode_;
    State state_ = State::StatusLine;
    std::deque<Expected> expected_;
    std::string line_;
    std::vector<char> held_;
    std::unique_ptr<SpoolFile> file_;  // with --spool: where held bodies wait
    ReplyEnd replyEnd_;
};

// One client connection and its upstream connection, both driven from one thread.
class RelayConnection {
public:
    RelayConnection(std::unique_ptr<asio::io_context> io, tcp::socket client, Mode mode, const std::string& spool)
        : io_(std::move(io)), client_(std::move(client)), server_(*io_), mode_(mode), replies_(mode, spool) {}

    void Run(const tcp::endpoint& upstream) {
        std::error_code ec;
        server_.connect(upstream, ec);
        if (ec) return;
        client_.set_option(tcp::no_delay(true), ec);
        server_.set_option(tcp::no_delay(true), ec);
        ReadClient();
        ReadServer();
        io_->run();
    }

private:
    void ReadClient() {
        client_.async_read_some(asio::buffer(fromClient_), [this](std::error_code ec, std::size_t n) {
            if (ec) return EndOfInput(server_);
            if (mode_ == Mode::Store) SplitCommands(fromClient_.data(), n);
            asio::async_write(server_, asio::buffer(fromClient_.data(), n), [this](std::error_code wec, std::size_t) {
                if (wec) return Abort();
                ReadClient();
            });
        });
    }

    void ReadServer() {
        server_.async_read_some(asio::buffer(fromServer_), [this](std::error_code ec, std::size_t n) {
            if (ec) return EndOfInput(client_);
            asio::const_buffer send(fromServer_.data(), n);
            if (mode_ == Mode::Store) {
                toClient_.clear();
                replies_.OnServerData(fromServer_.data(), n, toClient_);
                if (toClient_.empty()) return ReadServer();
                send = asio::buffer(toClient_);
            }
            asio::async_write(client_, send, [this](std::error_code wec, std::size_t) {
                if (wec) return Abort();
                ReadServer();
            });
        });
    }

    void SplitCommands(const char* data, std::size_t size) {
        while (size > 0) {
            const void* lf = std::memchr(data, '\n', size);
            const std::size_t used = lf ? static_cast<const char*>(lf) - data + 1 : size;
            if (command_.size() < kMaxLine) command_.append(data, std::min(used, kMaxLine - command_.size()));
            if (lf) {
                replies_.OnCommand(command_);
                command_.clear();
            }
            data += used;
            size -= used;
        }
    }

    // One side closed: pass the end on; the other direction may still finish.
    void EndOfInput(tcp::socket& other) {
        std::error_code ignored;
        other.shutdown(tcp::socket::shutdown_send, ignored);
        if (++closedDirections_ == 2) Abort();
    }

    void Abort() {
        std::error_code ignored;
        client_.close(ignored);
        server_.close(ignored);
    }

    std::unique_ptr<asio::io_context> io_;
    tcp::socket client_;
    tcp::socket server_;
    Mode mode_;
    ReplyStream replies_;
    std::vector<char> fromClient_ = std::vector<char>(kReadSize);
    std::vector<char> fromServer_ = std::vector<char>(kReadSize);
    std::vector<char> toClient_;
    std::string command_;
    int closedDirections_ = 0;
};

[[noreturn]] void Usage(const std::string& why) {
    std::cerr << "pop3-relay: " << why << "\n"
              << "usage: pop3-relay --upstream HOST:PORT [--listen ADDR:PORT] [--mode store|pass] [--spool FOLDER]\n";
    std::exit(2);
}

tcp::endpoint ParseEndpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    std::error_code ec;
    const auto address = asio::ip::make_address(text.substr(0, colon == std::string::npos ? 0 : colon), ec);
    if (colon == std::string::npos || ec) Usage("wanted a numeric ADDR:PORT, got " + text);
    try {
        return {address, static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
    } catch (const std::logic_error&) {
        Usage("bad port in " + text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    tcp::endpoint listen = ParseEndpoint("127.0.0.1:0");
    tcp::endpoint upstream;
    bool haveUpstream = false;
    Mode mode = Mode::Store;
    std::string spool;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--listen") {
            listen = ParseEndpoint(value);
        } else if (name == "--upstream") {
            upstream = ParseEndpoint(value);
            haveUpstream = true;
        } else if (name == "--mode" && (value == "store" || value == "pass")) {
            mode = value == "store" ? Mode::Store : Mode::Pass;
        } else if (name == "--spool" && !value.empty()) {
            spool = value;
        } else {
            Usage("unexpected argument " + name + " " + value);
        }
    }
    if (argc % 2 == 0) Usage("options come in pairs");
    if (!haveUpstream) Usage("--upstream is required");
    if (!spool.empty() && mode != Mode::Store) Usage("--spool goes with --mode store");
    for (unsigned i = 0; i < kSpoolSubfolders && !spool.empty(); ++i) {
        const std::string sub = SpoolSubfolder(spool, i);
        if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST)
            Usage("cannot make " + sub + ": " + std::strerror(errno));
    }

    try {
        asio::io_context acceptIo(1);
        tcp::acceptor acceptor(acceptIo, listen);
        const auto bound = acceptor.local_endpoint();
        std::printf("listening on %s:%u\n", bound.address().to_string().c_str(), bound.port());
        std::fflush(stdout);
        for (;;) {
            auto io = std::make_unique<asio::io_context>(1);
            tcp::socket client = acceptor.accept(*io);
            std::thread([io = std::move(io), client = std::move(client), mode, upstream, spool]() mutable {
                RelayConnection connection(std::move(io), std::move(client), mode, spool);
                connection.Run(upstream);
            }).detach();
        }
    } catch (const std::exception& e) {
        std::cerr << "pop3-relay: " << e.what() << "\n";
        return 1;
    }
}
