// One client connection to a POP3 server, blocking from the caller's view, with a deadline
// on every operation so that a stalled peer ends the run instead of hanging it.
//
// Each connection owns its io_context and runs it only while one of its operations is under
// way (the "blocking client with time-outs" pattern), so a thread per connection needs no
// locking and the operating system calls stay behind Asio.
#pragma once

#include "reply_end.h"

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

class CPop3Connection {
public:
    explicit CPop3Connection(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    void Connect(const asio::ip::tcp::endpoint& server)
    {
        Run([&](auto done) { m_socket.async_connect(server, [done](std::error_code ec) { done(ec, 0); }); });
        m_socket.set_option(asio::ip::tcp::no_delay(true));
    }

    // The next line the server sends, CR LF included; valid until the next read.
    std::string_view ReadLine()
    {
        for (;;) {
            const char* begin = m_buffer.data() + m_begin;
            const void* lf = std::memchr(begin, '\n', m_end - m_begin);
            if (lf != nullptr) {
                const std::size_t length = static_cast<const char*>(lf) - begin + 1;
                m_begin += length;
                return {begin, length};
            }
            if (m_end - m_begin >= kMaxLine)
                throw std::runtime_error("server line longer than " + std::to_string(kMaxLine) + " bytes");
            Fill();
        }
    }

    // Reads a multi-line reply body up to and including its terminating line; returns its
    // size in bytes as sent (still dot-stuffed).
    std::size_t ReadBody()
    {
        m_replyEnd.Reset();
        std::size_t total = 0;
        for (;;) {
            const std::size_t available = m_end - m_begin;
            const std::size_t end = m_replyEnd.Feed(m_buffer.data() + m_begin, available);
            if (end != CReplyEnd::kNotFound) {
                m_begin += end;
                return total + end;
            }
            total += available;
            m_begin = m_end = 0;
            Fill();
        }
    }

    void Write(std::string_view bytes)
    {
        Run([&](auto done) { asio::async_write(m_socket, asio::buffer(bytes.data(), bytes.size()), done); });
    }

    // Sends a command and returns its status line; throws unless it is positive.
    std::string_view Command(std::string_view line)
    {
        Write(line);
        const std::string_view status = ReadLine();
        if (host::pop3::StatusOf(status) != host::pop3::Status::kPositive)
            throw std::runtime_error("'" + std::string(line.substr(0, line.size() - 2)) + "' answered " +
                                     std::string(status.substr(0, status.size() - 2)));
        return status;
    }

    void LogIn(const std::string& user, const std::string& password)
    {
        const std::string_view greeting = ReadLine();
        if (host::pop3::StatusOf(greeting) != host::pop3::Status::kPositive)
            throw std::runtime_error("greeting: " + std::string(greeting));
        Command("USER " + user + "\r\n");
        Command("PASS " + password + "\r\n");
    }

    // RETR as one exchange; returns the bytes of the whole reply, status line included.
    std::size_t Retrieve(const std::string& command)
    {
        const std::size_t statusSize = Command(command).size();
        return statusSize + ReadBody();
    }

    void Close()
    {
        std::error_code ignored;
        m_socket.close(ignored);
    }

private:
    static constexpr std::size_t kBufferSize = 256 * 1024;
    static constexpr std::size_t kMaxLine = 64 * 1024;

    // Reads more bytes behind the unread ones, moving these to the front first.
    void Fill()
    {
        if (m_begin > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        const std::size_t got = Run([&](auto done) {
            m_socket.async_read_some(asio::buffer(m_buffer.data() + m_end, m_buffer.size() - m_end), done);
        });
        m_end += got;
    }

    // Starts one operation and runs the io_context until it completes or the time-out passes;
    // on time-out the socket is closed and the operation's end awaited before throwing.
    template <typename Start>
    std::size_t Run(Start start)
    {
        std::error_code result;
        std::size_t transferred = 0;
        bool finished = false;
        start([&](std::error_code ec, std::size_t n) {
            result = ec;
            transferred = n;
            finished = true;
        });
        m_io.restart();
        m_io.run_for(m_timeout);
        if (!finished) {
            Close();
            m_io.restart();
            m_io.run();
            throw std::runtime_error("no answer within " + std::to_string(m_timeout.count()) + " ms");
        }
        if (result)
            throw std::system_error(result);
        return transferred;
    }

    std::chrono::milliseconds m_timeout;
    asio::io_context m_io{1};
    asio::ip::tcp::socket m_socket{m_io};
    std::vector<char> m_buffer = std::vector<char>(kBufferSize);
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    CReplyEnd m_replyEnd;
};

}  // namespace bench
