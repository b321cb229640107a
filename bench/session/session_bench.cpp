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
// At the end the retrieval's throughput is printed as a share of the baseline's.
#include <benchmark/benchmark.h>

#include "bench/common/file_baseline.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "plugin/pop3_handler.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMessageBytes = 20 * 1024 * 1024;
constexpr size_t kServerChunk = 16 * 1024;
constexpr size_t kReadBlock = 3072;

const kyph_bench::Folder& SpoolFolder() {
    static const kyph_bench::Folder folder("kyph-bench-session-");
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

void NoReport(int32_t, int32_t) {}
int32_t SpoolFolderService(char* buffer, uint32_t size) {
    std::snprintf(buffer, size, "%s", SpoolFolder().Path().c_str());
    return 0;
}
// The keep-alive interval sessions get; 0: none.
uint32_t g_keepAliveMs = 0;

int32_t Settings(int32_t, int32_t, void* buffer, uint64_t* size) {
    if (buffer == nullptr || *size < sizeof(SessionSettings)) return -1;
    const SessionSettings settings{32 * 1024, g_keepAliveMs};  // room for the whole message
    std::memcpy(buffer, &settings, sizeof settings);
    return 0;
}
uint64_t OpenScan(int32_t) { return 1; }
void CloseScan(uint64_t) {}
int32_t ScanNothing(uint64_t, ScanRequest*) { return 0; }

struct Sink {
    size_t toClient = 0;
    int32_t lastStep = KYPH_STEP_NONE;
};
int32_t Deliver(uint64_t userData, int32_t direction, const void*, uint32_t length, int32_t,
                int32_t step) {
    auto* sink = reinterpret_cast<Sink*>(userData);
    if (direction == KYPH_TO_CLIENT) {
        sink->toClient += length;
        sink->lastStep = step;
    }
    return 0;
}

// The client's RETR, the server's reply in chunks, then kind-3 calls until the
// delivery has ended, for `bodyBytes` of body.
void Retrieve(benchmark::State& state, size_t bodyBytes) {
    static HostServiceTable table{};
    table.reportError = NoReport;
    table.getSpoolFolder = SpoolFolderService;
    table.getConfigData = Settings;
    table.openScanContext = OpenScan;
    table.closeScanContext = CloseScan;
    table.scanFile = ScanNothing;
    static const HandlerIdentity identity{7, "bench"};
    CPop3Handler& handler = ThePop3Handler();
    handler.Init(&table, &identity);

    const std::string body = Body(bodyBytes);
    const std::string server = "+OK " + std::to_string(body.size()) + " octets\r\n" + Stuffed(body);
    const std::string retr = "RETR 1\r\n";
    for (auto _ : state) {
        Sink sink;
        void* session = handler.CreateContext(nullptr, Deliver, reinterpret_cast<uint64_t>(&sink));
        handler.ScanData(session, retr.data(), static_cast<uint32_t>(retr.size()), KYPH_KIND_CLIENT);
        for (size_t at = 0; at < server.size(); at += kServerChunk) {
            const size_t size = std::min(kServerChunk, server.size() - at);
            if (handler.ScanData(session, server.data() + at, static_cast<uint32_t>(size),
                                 KYPH_KIND_SERVER) == KYPH_FORWARD)
                sink.toClient += size;
        }
        while (sink.lastStep == KYPH_STEP_PENDING) {
            sink.lastStep = KYPH_STEP_NONE;
            handler.ScanData(session, nullptr, 0, KYPH_KIND_PENDING);
        }
        handler.FreeContext(session);
        if (sink.toClient != server.size()) {
            state.SkipWithError("the client did not get the server's bytes");
            return;
        }
        benchmark::DoNotOptimize(sink.toClient);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void Retrieval(benchmark::State& state) {
    g_keepAliveMs = 0;
    Retrieve(state, kMessageBytes);
}

void SmallMessage(benchmark::State& state) {
    g_keepAliveMs = state.range(0) != 0 ? 600000 : 0;
    Retrieve(state, 10 * 1024);
}

void PlainFileIo(benchmark::State& state) {
    const std::string body = Body(kMessageBytes);
    const std::string path = (fs::path(SpoolFolder().Path()) / "plain.bin").string();
    std::vector<char> block(kReadBlock);
    for (auto _ : state) benchmark::DoNotOptimize(kyph_bench::WriteThenReadBack(path, body, block));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(Retrieval)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PlainFileIo)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SmallMessage)->ArgName("KeepAlive")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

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
        if (retrieval != rates_.end() && plain != rates_.end() && plain->second > 0)
            std::printf("Retrieval at %.0f%% of the plain file I/O's throughput (goal: 50%%)\n",
                        100.0 * retrieval->second / plain->second);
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
