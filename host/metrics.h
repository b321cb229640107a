// The proxy's counters, and a small HTTP endpoint that shows them in the Prometheus
// text format (0.0.4) at /metrics.
//
// Counting is lock-free (relaxed atomics): a counter is bumped from any thread, from
// a connection's thread or a plug-in keep-alive thread, and costs no more than an
// atomic add. A scrape reads each value once; values read in one scrape are not a
// snapshot taken at one instant, which Prometheus does not need.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "host/config.h"

namespace host {

// Counts of observations in fixed buckets of milliseconds, shown in seconds.
class Histogram {
public:
    // Upper bounds (inclusive) in milliseconds: 5 ms to a minute, then +Inf.
    static constexpr std::array<uint64_t, 13> kBoundsMs = {5,    10,   25,   50,    100,   250,  500,
                                                           1000, 2500, 5000, 10000, 30000, 60000};

    void Observe(uint64_t millis) noexcept;
    // "NAME_bucket{le="..."} N" lines (cumulative, +Inf last), NAME_sum and NAME_count.
    void Write(std::string& out, std::string_view name) const;

private:
    std::array<std::atomic<uint64_t>, kBoundsMs.size() + 1> counts_{};  // per bucket, the last +Inf
    std::atomic<uint64_t> sumMs_{0};
};

class Metrics {
public:
    // The reasons a connection is refused or ended early; anything else counts as "other".
    static constexpr std::array<std::string_view, 7> kRefusalReasons = {
        "connection-limit", "per-ip-limit", "login-timeout", "proxy-header", "upstream", "client-flood", "other"};
    // The classes of the retr log line's verdict (the part before ':').
    static constexpr std::array<std::string_view, 4> kVerdicts = {"clean", "infected", "error", "unscanned"};

    // The process's registry. Tests may make their own.
    static Metrics& Get() noexcept;

    // A client connection was taken on: a Connection made for it (one refused later, by
    // the per-address limit say, included). One turned away before that (the connection
    // limit) is not opened: it only counts as Refused.
    void ConnectionOpened() noexcept;
    // A connection that was opened has ended; exactly once per ConnectionOpened.
    void ConnectionClosed() noexcept;
    // A client was turned away, or its connection cut short for one of the reasons; at
    // most once per client. `reason` is one of kRefusalReasons, anything else counts as
    // "other".
    void Refused(std::string_view reason) noexcept;
    // One retrieved message, when its retr log line is written: the verdict as logged
    // ("clean", "infected:NAME", "error:REASON", "unscanned:over-limit"...), the scan's
    // time when it was scanned, and the time from the RETR to the end of the delivery.
    void Retrieved(std::string_view verdict, std::optional<uint64_t> scanMillis, uint64_t retrievalMillis) noexcept;
    // Bytes sent to the server and to the client.
    void Bytes(uint64_t c2s, uint64_t s2c) noexcept;
    // Keep-alive texts sent (either direction).
    void KeepAlive(uint64_t n) noexcept;
    // Bytes a server sent while no reply was awaited, dropped before the client.
    void ServerUnsolicited(uint64_t bytes) noexcept;

    // Every family, with HELP and TYPE lines, in the text format 0.0.4.
    std::string Exposition() const;

private:
    static size_t IndexOf(std::string_view name, std::span<const std::string_view> names, size_t otherwise) noexcept;

    std::atomic<int64_t> open_{0};
    std::atomic<uint64_t> connections_{0};
    std::array<std::atomic<uint64_t>, kRefusalReasons.size()> refusals_{};
    std::array<std::atomic<uint64_t>, kVerdicts.size()> retrievals_{};
    std::atomic<uint64_t> bytesToServer_{0}, bytesToClient_{0};
    std::atomic<uint64_t> keepAlive_{0};
    std::atomic<uint64_t> unsolicited_{0};
    Histogram scan_, retrieval_;
};

// GET /metrics over HTTP/1.1 on a thread and an io_context of its own, so that a scrape
// never waits behind the proxy's accepts or its shutdown, and the proxy never waits
// behind a scraper. One request per connection, answered and closed. Whatever a peer
// sends, what it costs is bounded: the request head (kHeadLimit, then 431), the time
// of the whole exchange (readTimeout from the accept), and the scrapes served at once
// (more are closed at once).
class MetricsServer {
public:
    struct Limits {
        size_t headLimit = 8 * 1024;
        std::chrono::milliseconds timeout{5000};
        size_t maxScrapes = 8;
    };

    explicit MetricsServer(const Metrics& metrics = Metrics::Get());
    MetricsServer(const Metrics& metrics, Limits limits);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds `address` (ADDR:PORT; port 0 picks a free one) and starts serving.
    bool Start(const HostPort& address, std::string& error);
    asio::ip::tcp::endpoint LocalEndpoint() const;
    // Closes the listener and every open scrape, and joins the thread. Idempotent.
    void Stop();

private:
    class Scrape;
    void Accept();

    const Metrics& metrics_;
    const Limits limits_;
    size_t active_ = 0;  // scrapes open; on the server's thread only
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer acceptPause_;
    asio::ip::tcp::endpoint local_;
    std::thread thread_;
};

}  // namespace host
