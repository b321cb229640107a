// The way to the upstream server: its address looked up when it is given by name, the
// connect, and the STLS dialog (greeting, CAPA, STLS) that comes before the handshake
// when the server is reached that way. The server's greeting, read before its STLS,
// is held here until the plug-in is offered the connection.
//
// On the connection's loop thread only; every handler holds the owner (Keep) and does
// nothing once it has ended. The connection's phase deadline bounds the whole of it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/pop3_conversation.h"

namespace host {

class UpstreamConnector {
public:
    class Owner {
    public:
        virtual std::shared_ptr<void> Keep() = 0;
        virtual bool Ended() const = 0;
        virtual void Connected(asio::ip::tcp::socket server) = 0;
        // The lookup or the connect failed: `event` is the log event, `reason` the detail.
        virtual void Unreachable(const std::string& event, const std::string& reason) = 0;

    protected:
        ~Owner() = default;
    };

    UpstreamConnector(Owner& owner, asio::io_context& io, const HostPort& upstream);
    UpstreamConnector(const UpstreamConnector&) = delete;
    UpstreamConnector& operator=(const UpstreamConnector&) = delete;

    void Connect();
    // The connection closes: a lookup or a connect under way ends.
    void Cancel();

    // The STLS dialog: begun once connected, fed with what the server sends.
    void BeginDialog() { dialog_.emplace(); }
    bool InDialog() const noexcept { return dialog_.has_value(); }
    // The dialog's next step; once it is ready the greeting is held and the dialog over.
    pop3::StartTlsDialog::Step Feed(const char* data, size_t size);

    void HoldGreeting(const char* data, size_t size) { greeting_.assign(data, size); }
    bool HoldsGreeting() const noexcept { return !greeting_.empty(); }
    std::string TakeGreeting() { return std::move(greeting_); }

private:
    void ConnectTo(const std::vector<asio::ip::tcp::endpoint>& endpoints);

    Owner& owner_;
    asio::io_context& io_;
    const HostPort upstream_;
    std::unique_ptr<asio::ip::tcp::socket> connecting_;  // the server's socket until it is connected
    std::unique_ptr<asio::ip::tcp::resolver> resolver_;  // only for an upstream given by name
    std::optional<pop3::StartTlsDialog> dialog_;
    std::string greeting_;  // the server's greeting, held during its STLS
};

}  // namespace host
