// pop3-relay: a minimal POP3 relay, the yardstick for the proxy in the system benchmarks.
//
// store mode (default): holds each positive RETR reply in memory until its terminating line
//   has arrived, then sends it on in one write. This is the bound for any proxy that must see
//   a whole message before its client does; everything else passes as it comes.
// pass mode: copies bytes both ways and looks at nothing.
//
//   pop3-relay --upstream HOST:PORT [--listen ADDR:PORT] [--mode store|pass]
//
// Prints "listening on ADDR:PORT" once it accepts (port 0 picks a free one). One thread per
// connection runs that connection's own io_context, so a connection's state needs no lock.
// TCP_NODELAY on both sockets: without it every small reply waits for a delayed ACK.
// Built and run on Linux only; it runs until it is killed.

#include "reply_end.h"

#include <asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using bench::CReplyEnd;

enum class Mode { Store, Pass };

constexpr std::size_t kReadSize = 64 * 1024;
// Past this a command or status line is passed on in pieces without being classified.
constexpr std::size_t kMaxLine = 8 * 1024;

// What the relay knows of a reply it is waiting for.
struct Expected {
    bool multiLine = false;
    bool retrieval = false;
};

// The server-to-client side of the dialogue: splits the server's bytes into replies, passes
// them on, and holds positive RETR replies whole when storing.
class CReplyStream {
public:
    explicit CReplyStream(Mode mode) : m_mode(mode) { m_expected.push_back({}); }  // the greeting

    // Called for each client command line, before it goes to the server.
    void OnCommand(std::string_view line)
    {
        m_expected.push_back({bench::HasMultiLineReply(line), line.size() >= 4 && IsRetr(line)});
    }

    // Consumes one chunk from the server; appends what may go to the client now to `out`.
    void OnServerData(const char* data, std::size_t size, std::vector<char>& out)
    {
        while (size > 0) {
            std::size_t used = 0;
            switch (m_state) {
            case State::StatusLine: used = TakeStatusLine(data, size, out); break;
            case State::PassBody: used = TakeBody(data, size, out); break;
            case State::HoldBody: used = TakeBody(data, size, out); break;
            }
            data += used;
            size -= used;
        }
    }

private:
    enum class State { StatusLine, PassBody, HoldBody };

    static bool IsRetr(std::string_view line)
    {
        auto up = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
        return up(line[0]) == 'R' && up(line[1]) == 'E' && up(line[2]) == 'T' && up(line[3]) == 'R';
    }

    std::size_t TakeStatusLine(const char* data, std::size_t size, std::vector<char>& out)
    {
        const void* lf = std::memchr(data, '\n', size);
        const std::size_t used = lf ? static_cast<const char*>(lf) - data + 1 : size;
        m_line.append(data, used);
        if (!lf) {
            if (m_line.size() > kMaxLine)  // not a status line we can classify: pass it on
                out.insert(out.end(), m_line.begin(), m_line.end()), m_line.clear();
            return used;
        }
        Expected expected;
        if (!m_expected.empty()) {
            expected = m_expected.front();
            m_expected.pop_front();
        }
        const bool positive = m_line.rfind("+OK", 0) == 0;
        if (positive && expected.multiLine) {
            m_end.Reset();
            if (expected.retrieval && m_mode == Mode::Store) {
                m_held.assign(m_line.begin(), m_line.end());
                m_held.reserve(m_line.size() + AnnouncedSize() + AnnouncedSize() / 16 + 64);
                m_state = State::HoldBody;
            } else {
                out.insert(out.end(), m_line.begin(), m_line.end());
                m_state = State::PassBody;
            }
        } else {
            out.insert(out.end(), m_line.begin(), m_line.end());
        }
        m_line.clear();
        return used;
    }

    std::size_t TakeBody(const char* data, std::size_t size, std::vector<char>& out)
    {
        const bool holding = m_state == State::HoldBody;
        std::vector<char>& into = holding ? m_held : out;
        const std::size_t end = m_end.Feed(data, size);
        const std::size_t used = end == CReplyEnd::kNotFound ? size : end;
        into.insert(into.end(), data, data + used);
        if (end == CReplyEnd::kNotFound)
            return used;
        // The whole reply is here: it goes out ahead of anything that follows it.
        if (holding) {
            if (out.empty())
                out.swap(m_held);
            else
                out.insert(out.end(), m_held.begin(), m_held.end());
            m_held.clear();
        }
        m_state = State::StatusLine;
        return used;
    }

    // "+OK 1234 octets": the size the server announces, to allocate the hold buffer once.
    std::size_t AnnouncedSize() const
    {
        std::size_t n = 0;
        for (std::size_t i = 4; i < m_line.size() && m_line[i] >= '0' && m_line[i] <= '9' && n < (1u << 30); ++i)
            n = n * 10 + static_cast<std::size_t>(m_line[i] - '0');
        return n;
    }

private:
    Mode m_mode;
    State m_state = State::StatusLine;
    std::deque<Expected> m_expected;
    std::string m_line;
    std::vector<char> m_held;
    CReplyEnd m_end;
};

// One client connection and its upstream connection, both driven from one thread.
class CRelayConnection {
public:
    CRelayConnection(std::unique_ptr<asio::io_context> io, tcp::socket client, Mode mode)
        : m_io(std::move(io)), m_client(std::move(client)), m_server(*m_io), m_mode(mode), m_replies(mode)
    {
    }

    void Run(const tcp::endpoint& upstream)
    {
        std::error_code ec;
        m_server.connect(upstream, ec);
        if (ec)
            return;
        m_client.set_option(tcp::no_delay(true), ec);
        m_server.set_option(tcp::no_delay(true), ec);
        ReadClient();
        ReadServer();
        m_io->run();
    }

private:
    void ReadClient()
    {
        m_client.async_read_some(asio::buffer(m_fromClient), [this](std::error_code ec, std::size_t n) {
            if (ec)
                return EndOfInput(m_server);
            if (m_mode == Mode::Store)
                SplitCommands(m_fromClient.data(), n);
            asio::async_write(m_server, asio::buffer(m_fromClient.data(), n), [this](std::error_code wec, std::size_t) {
                if (wec)
                    return Abort();
                ReadClient();
            });
        });
    }

    void ReadServer()
    {
        m_server.async_read_some(asio::buffer(m_fromServer), [this](std::error_code ec, std::size_t n) {
            if (ec)
                return EndOfInput(m_client);
            asio::const_buffer send(m_fromServer.data(), n);
            if (m_mode == Mode::Store) {
                m_toClient.clear();
                m_replies.OnServerData(m_fromServer.data(), n, m_toClient);
                if (m_toClient.empty())
                    return ReadServer();
                send = asio::buffer(m_toClient);
            }
            asio::async_write(m_client, send, [this](std::error_code wec, std::size_t) {
                if (wec)
                    return Abort();
                ReadServer();
            });
        });
    }

    void SplitCommands(const char* data, std::size_t size)
    {
        while (size > 0) {
            const void* lf = std::memchr(data, '\n', size);
            const std::size_t used = lf ? static_cast<const char*>(lf) - data + 1 : size;
            if (m_command.size() < kMaxLine)
                m_command.append(data, std::min(used, kMaxLine - m_command.size()));
            if (lf) {
                m_replies.OnCommand(m_command);
                m_command.clear();
            }
            data += used;
            size -= used;
        }
    }

    // One side closed: pass the end on; the other direction may still finish.
    void EndOfInput(tcp::socket& other)
    {
        std::error_code ignored;
        other.shutdown(tcp::socket::shutdown_send, ignored);
        if (++m_closedDirections == 2)
            Abort();
    }

    void Abort()
    {
        std::error_code ignored;
        m_client.close(ignored);
        m_server.close(ignored);
    }

    std::unique_ptr<asio::io_context> m_io;
    tcp::socket m_client;
    tcp::socket m_server;
    Mode m_mode;
    CReplyStream m_replies;
    std::vector<char> m_fromClient = std::vector<char>(kReadSize);
    std::vector<char> m_fromServer = std::vector<char>(kReadSize);
    std::vector<char> m_toClient;
    std::string m_command;
    int m_closedDirections = 0;
};

[[noreturn]] void Usage(const std::string& why)
{
    std::cerr << "pop3-relay: " << why << "\n"
              << "usage: pop3-relay --upstream HOST:PORT [--listen ADDR:PORT] [--mode store|pass]\n";
    std::exit(2);
}

tcp::endpoint ParseEndpoint(const std::string& text)
{
    const auto colon = text.rfind(':');
    std::error_code ec;
    const auto address = asio::ip::make_address(text.substr(0, colon == std::string::npos ? 0 : colon), ec);
    if (colon == std::string::npos || ec)
        Usage("wanted a numeric ADDR:PORT, got " + text);
    try {
        return {address, static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
    } catch (const std::logic_error&) {
        Usage("bad port in " + text);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    tcp::endpoint listen = ParseEndpoint("127.0.0.1:0");
    tcp::endpoint upstream;
    bool haveUpstream = false;
    Mode mode = Mode::Store;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--listen")
            listen = ParseEndpoint(value);
        else if (name == "--upstream")
            upstream = ParseEndpoint(value), haveUpstream = true;
        else if (name == "--mode" && (value == "store" || value == "pass"))
            mode = value == "store" ? Mode::Store : Mode::Pass;
        else
            Usage("unexpected argument " + name + " " + value);
    }
    if (argc % 2 == 0)
        Usage("options come in pairs");
    if (!haveUpstream)
        Usage("--upstream is required");

    try {
        asio::io_context acceptIo(1);
        tcp::acceptor acceptor(acceptIo, listen);
        const auto bound = acceptor.local_endpoint();
        std::printf("listening on %s:%u\n", bound.address().to_string().c_str(), bound.port());
        std::fflush(stdout);
        for (;;) {
            auto io = std::make_unique<asio::io_context>(1);
            tcp::socket client = acceptor.accept(*io);
            std::thread([io = std::move(io), client = std::move(client), mode, upstream]() mutable {
                CRelayConnection connection(std::move(io), std::move(client), mode);
                connection.Run(upstream);
            }).detach();
        }
    } catch (const std::exception& e) {
        std::cerr << "pop3-relay: " << e.what() << "\n";
        return 1;
    }
}
