// Session benchmark. Compare figures within one run only.
//   Retrieval: a 20 MB message (one line in ten begins with a dot) through the
//     routing behind KyphScanData: the client's RETR, the server's reply in
//     16 KB chunks, a scan that does nothing, then kind-3 calls until the
//     delivery has ended.
//   PlainFileIo: the baseline, one fwrite of the same body and fread back in
//     3072-byte blocks.
//   SmallMessage/KeepAlive:0|1: the same for a 10 KB message, with and without
//     the session's two keep-alive threads (an interval far longer than the
//     retrieval): the fixed cost of each message.
//   SessionMessages: ten 10 KB retrievals on one session (what a session reuses
//     from one message to the next), per message.
//   SpoolFileAlone: the file work that spooling a 10 KB message takes, in bare
//     system calls: a new file made exclusively under a fresh name, the body
//     written, read back from the start, the file closed and deleted. The floor
//     under SmallMessage and SessionMessages.
//   Concurrent/Spread:0|1/threads:N: N threads each retrieving 10 KB messages on
//     sessions of their own, without keep-alive threads, their spool files in
//     one folder (Spread:0) or in 16 subfolders, one chosen per thread
//     (Spread:1); real time per message over all threads.
// At the end the retrieval's throughput is printed as a share of the baseline's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/common/file_baseline.h"
#include "plugin/pop3_handler.h"
#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMessageBytes = 20 * 1024 * 1024;
constexpr size_t kServerChunk = 16 * 1024;
constexpr size_t kReadBlock = 3072;

const bench::Folder& SpoolFolder() {
    static const bench::Folder folder("kyph-bench-session-");
    return folder;
}

// Mail-like lines of 20 to 100 bytes; one in ten begins with a dot.
std::string Body(size_t bytes) {
    std::mt19937 random(7);
    std::string out;
    out.reserve(bytes + 128);
    for (size_t line = 0; out.size() < bytes; ++line) {
        if (line % 10 == 0) out += '.';
        out.append(18 + random() % 80, static_cast<char>('a' + line % 26));
        out += "\r\n";
    }
    return out;
}

std::string Stuffed(const std::string& body) {
    std::string out;
    out.reserve(body.size() + body.size() / 16 + 3);
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find("\r\n", at);
        const size_t next = end == std::string::npos ? body.size() : end + 2;
        if (body[at] == '.') out += '.';
        out.append(body, at, next - at);
        at = next;
    }
    return out + ".\r\n";
}

// Spread over subfolders 00..0f, one per thread (taken in turn), or not.
std::atomic<bool> g_spread{false};
std::atomic<unsigned> g_nextSubfolder{0};
int32_t SpoolFolderService(char* buffer, uint32_t size) {
    if (!g_spread.load()) {
        std::snprintf(buffer, size, "%s", SpoolFolder().Path().c_str());
        return 0;
    }
    thread_local const unsigned subfolder = g_nextSubfolder.fetch_add(1) % 16;
    std::snprintf(buffer, size, "%s/%02x", SpoolFolder().Path().c_str(), subfolder);
    return 0;
}
void MakeSubfolders() {
    for (unsigned i = 0; i < 16; ++i) {
        char name[3];
        std::snprintf(name, sizeof name, "%02x", i);
        fs::create_directories(fs::path(SpoolFolder().Path()) / name);
    }
}
// The keep-alive interval sessions get; 0: none.
std::atomic<uint32_t> g_keepAliveMs{0};

int32_t Settings(int32_t, void* buffer, uint64_t* size) {
    if (buffer == nullptr || *size < sizeof(SessionSettings)) return -1;
    const SessionSettings settings{32 * 1024, g_keepAliveMs.load()};  // room for the whole message
    std::memcpy(buffer, &settings, sizeof settings);
    return 0;
}

struct Sink {
    size_t toClient = 0;
    int32_t lastStep = KYPH_STEP_NONE;
};
int32_t Deliver(uint64_t userData, int32_t direction, const void*, uint32_t length, int32_t, int32_t step) {
    auto* sink = reinterpret_cast<Sink*>(userData);
    if (direction == KYPH_TO_CLIENT) {
        sink->toClient += length;
        sink->lastStep = step;
    }
    return 0;
}

CPop3Handler& Handler() {
    // The tests' host, quiet: its services record nothing and take no lock. Its scan does
    // nothing; the spool folder and the settings are this benchmark's.
    static kyph_test::FakeHost* const host = [] {
        auto* fake = new kyph_test::FakeHost;
        fake->quiet = true;
        fake->identity = HandlerIdentity{7, "bench"};
        fake->onGetSpoolFolder = SpoolFolderService;
        fake->onGetConfigData = Settings;
        ThePop3Handler().Init(&fake->table, &fake->identity);
        return fake;
    }();
    (void)host;
    return ThePop3Handler();
}

// One retrieval on a session: the client's RETR, the server's reply in chunks,
// then kind-3 calls until the delivery has ended. False when the client did
// not get the server's bytes.
bool RetrieveOn(CPop3Handler& handler, void* session, Sink& sink, const std::string& server) {
    static const std::string retr = "RETR 1\r\n";
    sink = Sink{};
    handler.ScanData(session, retr.data(), static_cast<uint32_t>(retr.size()), KYPH_KIND_CLIENT);
    for (size_t at = 0; at < server.size(); at += kServerChunk) {
        const size_t size = std::min(kServerChunk, server.size() - at);
        if (handler.ScanData(session, server.data() + at, static_cast<uint32_t>(size), KYPH_KIND_SERVER) ==
            KYPH_FORWARD)
            sink.toClient += size;
    }
    while (sink.lastStep == KYPH_STEP_PENDING) {
        sink.lastStep = KYPH_STEP_NONE;
        handler.ScanData(session, nullptr, 0, KYPH_KIND_PENDING);
    }
    return sink.toClient == server.size();
}

std::string ServerReply(size_t bodyBytes) {
    const std::string body = Body(bodyBytes);
    return "+OK " + std::to_string(body.size()) + " octets\r\n" + Stuffed(body);
}

// A retrieval on a session of its own for `bodyBytes` of body.
void Retrieve(benchmark::State& state, size_t bodyBytes) {
    CPop3Handler& handler = Handler();
    const std::string server = ServerReply(bodyBytes);
    const size_t body = Body(bodyBytes).size();
    for (auto _ : state) {
        Sink sink;
        void* session = handler.CreateContext(nullptr, Deliver, reinterpret_cast<uint64_t>(&sink));
        const bool whole = RetrieveOn(handler, session, sink, server);
        handler.FreeContext(session);
        if (!whole) {
            state.SkipWithError("the client did not get the server's bytes");
            return;
        }
        benchmark::DoNotOptimize(sink.toClient);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
}

void Retrieval(benchmark::State& state) {
    g_keepAliveMs = 0;
    Retrieve(state, kMessageBytes);
}

void SmallMessage(benchmark::State& state) {
    g_keepAliveMs = state.range(0) != 0 ? 600000 : 0;
    Retrieve(state, 10 * 1024);
}

// `messages` retrievals of `server` on one new session; false when the client's bytes differ.
bool RetrieveOnOneSession(CPop3Handler& handler, const std::string& server, int messages) {
    Sink sink;
    void* session = handler.CreateContext(nullptr, Deliver, reinterpret_cast<uint64_t>(&sink));
    bool whole = true;
    for (int i = 0; i < messages && whole; ++i) whole = RetrieveOn(handler, session, sink, server);
    handler.FreeContext(session);
    return whole;
}

void SessionMessages(benchmark::State& state) {
    g_keepAliveMs = 0;
    constexpr int kMessages = 10;
    CPop3Handler& handler = Handler();
    const std::string server = ServerReply(10 * 1024);
    for (auto _ : state) {
        if (!RetrieveOnOneSession(handler, server, kMessages)) {
            state.SkipWithError("the client did not get the server's bytes");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
    state.counters["us_per_message"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each thread retrieves on a session of its own, ten messages a session.
void Concurrent(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_keepAliveMs = 0;
        g_spread.store(state.range(0) != 0);
        MakeSubfolders();
    }
    constexpr int kMessages = 10;
    CPop3Handler& handler = Handler();
    static const std::string server = ServerReply(10 * 1024);
    for (auto _ : state) {
        if (!RetrieveOnOneSession(handler, server, kMessages)) {
            state.SkipWithError("the client did not get the server's bytes");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
    if (state.thread_index() == 0) g_spread.store(false);
}

void SpoolFileAlone(benchmark::State& state) {
    const std::string body = Body(10 * 1024);
    std::vector<char> block(64 * 1024);
    uint64_t serial = 0;
    for (auto _ : state) {
        const std::string path = SpoolFolder().Path() + "/alone" + std::to_string(serial++) + ".tmp";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        const bool done = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                          ::lseek(fd, 0, SEEK_SET) == 0 &&
                          ::read(fd, block.data(), block.size()) == static_cast<ssize_t>(body.size());
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        if (!done) {
            state.SkipWithError("the file work failed");
            return;
        }
    }
    state.counters["us_per_message"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void PlainFileIo(benchmark::State& state) {
    const std::string body = Body(kMessageBytes);
    const std::string path = (fs::path(SpoolFolder().Path()) / "plain.bin").string();
    std::vector<char> block(kReadBlock);
    for (auto _ : state) benchmark::DoNotOptimize(bench::WriteThenReadBack(path, body, block));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(Retrieval)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PlainFileIo)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SmallMessage)->ArgName("KeepAlive")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(SessionMessages)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(SpoolFileAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(Concurrent)
    ->ArgName("Spread")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

// Prints what the console reporter prints, then the retrieval's share of the baseline.
class ShareReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto retrieval = rates_.find("Retrieval/min_time:2.000");
        const auto plain = rates_.find("PlainFileIo/min_time:2.000");
        if (retrieval != rates_.end() && plain != rates_.end() && plain->second > 0) {
            std::printf("Retrieval at %.0f%% of the plain file I/O's throughput (goal: 50%%)\n",
                        100.0 * retrieval->second / plain->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
