// pop3-load: a POP3 load client for the system benchmarks.
//
// Opens N connections to a POP3 server (Dovecot, the relay or the proxy), logs each in and
// then either retrieves one message over and over (retr mode) or holds the sessions open
// until told to let go (hold mode), so that the server's memory can be sampled meanwhile.
// Prints one JSON object with the counts, throughput and latency percentiles.
//
// Built and run on Linux only; one thread per connection, blocking calls with time-outs.
//
//   pop3-load --server HOST:PORT [--user U] [--password P] [--connections N]
//             [--message K] [--count N | --seconds S] [--warmup N] [--timeout MS]
//             [--hold [--no-login]]
//
// retr mode: each connection sends "RETR K" --count times, or for --seconds, after --warmup
//   untimed retrievals. Timing starts once every connection has logged in.
// hold mode: each connection logs in (or stops at the greeting with --no-login) and, with
//   --message K, sends "RETR K" and reads only the status line. Then "ready N" (N sessions
//   held) is printed and the client waits for a line or end of file on standard input
//   before it reads the rest of each reply and quits.

#include "pop3_connection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::CPop3Connection;

struct Options {
    asio::ip::tcp::endpoint server;
    std::string user = "alice";
    std::string password = "secret";
    int connections = 1;
    int message = 0;
    std::optional<long> count;
    std::optional<double> seconds;
    int warmup = 0;
    std::chrono::milliseconds timeout{60000};
    bool hold = false;
    bool login = true;
};

// What one connection did; written by its own thread only and read after the join.
struct Outcome {
    bool held = false;
    long retrievals = 0;
    std::uint64_t bytes = 0;
    std::uint64_t replyMin = UINT64_MAX;
    std::uint64_t replyMax = 0;
    std::vector<double> latencyUs;
    std::string error;
};

// Lets every connection get ready first, then starts them all at once.
struct StartGate {
    explicit StartGate(int connections) : ready(connections) {}
    std::latch ready;
    std::latch go{1};
    Clock::time_point deadline{};  // set before `go` opens
};

[[noreturn]] void Usage(const std::string& why)
{
    std::cerr << "pop3-load: " << why << "\n"
              << "usage: pop3-load --server HOST:PORT [--user U] [--password P] [--connections N]\n"
                 "                 [--message K] [--count N | --seconds S] [--warmup N] [--timeout MS]\n"
                 "                 [--hold [--no-login]]\n";
    std::exit(2);
}

asio::ip::tcp::endpoint ParseEndpoint(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        Usage("--server wants HOST:PORT");
    std::error_code ec;
    const auto address = asio::ip::make_address(text.substr(0, colon), ec);
    if (ec)
        Usage("--server wants a numeric address, got " + text.substr(0, colon));
    return {address, static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

Options ParseOptions(int argc, char** argv)
{
    Options options;
    bool haveServer = false;
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--hold") {
            options.hold = true;
        } else if (name == "--no-login") {
            options.login = false;
        } else if (name.rfind("--", 0) == 0 && i + 1 < argc) {
            values[name] = argv[++i];
        } else {
            Usage("unexpected argument " + name);
        }
    }
    try {
        for (const auto& [name, value] : values) {
            if (name == "--server")
                options.server = ParseEndpoint(value), haveServer = true;
            else if (name == "--user")
                options.user = value;
            else if (name == "--password")
                options.password = value;
            else if (name == "--connections")
                options.connections = std::stoi(value);
            else if (name == "--message")
                options.message = std::stoi(value);
            else if (name == "--count")
                options.count = std::stol(value);
            else if (name == "--seconds")
                options.seconds = std::stod(value);
            else if (name == "--warmup")
                options.warmup = std::stoi(value);
            else if (name == "--timeout")
                options.timeout = std::chrono::milliseconds(std::stol(value));
            else
                Usage("unknown option " + name);
        }
    } catch (const std::logic_error&) {
        Usage("a number was expected");
    }
    if (!haveServer)
        Usage("--server is required");
    if (options.connections < 1 || options.connections > 10000)
        Usage("--connections must be 1 to 10000");
    if (!options.hold && options.message < 1)
        Usage("retr mode needs --message K");
    if (!options.hold && !options.count && !options.seconds)
        options.count = 1;
    return options;
}

void RetrieveLoop(const Options& options, StartGate& gate, Outcome& outcome)
{
    CPop3Connection connection(options.timeout);
    const std::string retr = "RETR " + std::to_string(options.message) + "\r\n";
    bool arrived = false;
    try {
        connection.Connect(options.server);
        connection.LogIn(options.user, options.password);
        for (int i = 0; i < options.warmup; ++i)
            connection.Retrieve(retr);
        arrived = true;
        gate.ready.count_down();
        gate.go.wait();
        for (long done = 0; options.count ? done < *options.count : Clock::now() < gate.deadline; ++done) {
            const auto sent = Clock::now();
            const std::size_t size = connection.Retrieve(retr);
            outcome.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            outcome.retrievals += 1;
            outcome.bytes += size;
            outcome.replyMin = std::min<std::uint64_t>(outcome.replyMin, size);
            outcome.replyMax = std::max<std::uint64_t>(outcome.replyMax, size);
        }
        connection.Command("QUIT\r\n");
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    connection.Close();
    if (!arrived)
        gate.ready.count_down();
}

void HoldSession(const Options& options, StartGate& gate, Outcome& outcome)
{
    CPop3Connection connection(options.timeout);
    bool arrived = false;
    try {
        connection.Connect(options.server);
        if (options.login)
            connection.LogIn(options.user, options.password);
        else if (connection.ReadLine().substr(0, 3) != "+OK")
            throw std::runtime_error("no positive greeting");
        std::size_t size = 0;
        if (options.message > 0)
            size = connection.Command("RETR " + std::to_string(options.message) + "\r\n").size();
        outcome.held = true;
        arrived = true;
        gate.ready.count_down();
        gate.go.wait();
        if (options.message > 0) {
            size += connection.ReadBody();
            outcome.retrievals = 1;
            outcome.bytes = outcome.replyMin = outcome.replyMax = size;
        }
        if (options.login)
            connection.Command("QUIT\r\n");
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    connection.Close();
    if (!arrived)
        gate.ready.count_down();
}

double Percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out + "\"";
}

void PrintSummary(const Options& options, const std::vector<Outcome>& outcomes, double seconds)
{
    std::vector<double> latencies;
    long retrievals = 0, errors = 0, held = 0;
    std::uint64_t bytes = 0, replyMin = UINT64_MAX, replyMax = 0;
    std::string firstError;
    for (const Outcome& o : outcomes) {
        latencies.insert(latencies.end(), o.latencyUs.begin(), o.latencyUs.end());
        retrievals += o.retrievals;
        bytes += o.bytes;
        held += o.held ? 1 : 0;
        replyMin = std::min(replyMin, o.replyMin);
        replyMax = std::max(replyMax, o.replyMax);
        if (!o.error.empty() && errors++ == 0)
            firstError = o.error;
    }
    std::sort(latencies.begin(), latencies.end());
    const double safeSeconds = seconds > 0 ? seconds : 1e-9;
    std::printf("{\"mode\":\"%s\",\"connections\":%d,\"held\":%ld,\"retrievals\":%ld,\"errors\":%ld,"
                "\"seconds\":%.6f,\"bytes\":%llu,\"retr_per_s\":%.1f,\"mb_per_s\":%.2f,"
                "\"lat_p50_us\":%.1f,\"lat_p99_us\":%.1f,\"lat_max_us\":%.1f,"
                "\"reply_bytes_min\":%llu,\"reply_bytes_max\":%llu,\"first_error\":%s}\n",
                options.hold ? "hold" : "retr", options.connections, held, retrievals, errors, seconds,
                static_cast<unsigned long long>(bytes), static_cast<double>(retrievals) / safeSeconds,
                static_cast<double>(bytes) / 1e6 / safeSeconds, Percentile(latencies, 0.50),
                Percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back(),
                static_cast<unsigned long long>(retrievals ? replyMin : 0),
                static_cast<unsigned long long>(replyMax), JsonString(firstError).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    std::vector<Outcome> outcomes(static_cast<std::size_t>(options.connections));
    StartGate gate(options.connections);
    std::vector<std::thread> threads;
    threads.reserve(outcomes.size());
    for (Outcome& outcome : outcomes) {
        threads.emplace_back([&options, &gate, &outcome] {
            if (options.hold)
                HoldSession(options, gate, outcome);
            else
                RetrieveLoop(options, gate, outcome);
        });
    }
    gate.ready.wait();
    if (options.hold) {
        const auto held = std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.held; });
        std::printf("ready %ld\n", static_cast<long>(held));
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    const auto start = Clock::now();
    if (options.seconds)
        gate.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.seconds));
    gate.go.count_down();
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    PrintSummary(options, outcomes, seconds);
    const bool allFailed = std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return !o.error.empty(); });
    return allFailed ? 1 : 0;
}
