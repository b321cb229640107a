// Spool benchmarks. Compare figures within one run only.
//   RoundTrip: a 10 MB body (10% of its lines begin with ".") through Append in
//     64 KB server chunks, the write-out, and ReadBack with stuffing restored.
//   PlainFileIo: the baseline, one fwrite of the same bytes and fread back in
//     3072-byte blocks.
//   Unstuff: removing dot-stuffing from 10 MB where every line is stuffed.
//   ParseChunk: one classifier call on a chunk of the given length.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/common/file_baseline.h"
#include "classifiers/line_parser.h"
#include "spool/dot_stuffing.h"
#include "spool/mail_message.h"
#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMessageBytes = 10 * 1024 * 1024;
constexpr size_t kServerChunk = 64 * 1024;

// Mail-like lines of 20 to 100 bytes; one in ten begins with a dot, stuffed.
std::string StuffedBody(size_t bytes) {
    std::mt19937 random(7);
    std::string out;
    out.reserve(bytes + 128);
    for (size_t line = 0; out.size() < bytes; ++line) {
        if (line % 10 == 0) out += "..";
        out.append(18 + random() % 80, static_cast<char>('a' + line % 26));
        out += "\r\n";
    }
    return out;
}

void RoundTrip(benchmark::State& state) {
    bench::Folder folder("kyph-bench-spool-");
    const std::string wire = StuffedBody(kMessageBytes) + ".\r\n";
    kyph_test::FakeHost host;
    host.quiet = true;  // no record of what the spool reports
    std::vector<char> out(CMailMessage::kReadBackMax);
    size_t delivered = 0;
    for (auto _ : state) {
        CMailMessage spool;
        if (spool.Create(folder.Path().c_str(), 16 * 1024, &host.table, 1) != 0) {
            state.SkipWithError("Create failed");
            return;
        }
        bool ended = false;
        for (size_t at = 0; !ended && at < wire.size(); at += kServerChunk) {
            const size_t size = std::min(kServerChunk, wire.size() - at);
            ended = spool.Append(wire.data() + at, static_cast<int32_t>(size));
        }
        delivered = 0;
        for (bool last = false; !last;) {
            const int32_t got = spool.ReadBack(out.data(), last);
            if (got < 0) {
                state.SkipWithError("ReadBack failed");
                return;
            }
            delivered += static_cast<size_t>(got);
            benchmark::DoNotOptimize(out.data());
        }
        spool.Discard();
    }
    if (delivered != wire.size() - 3) state.SkipWithError("the read-back differs in size");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void PlainFileIo(benchmark::State& state) {
    bench::Folder folder("kyph-bench-spool-");
    const std::string wire = StuffedBody(kMessageBytes) + ".\r\n";
    const std::string path = folder.Path() + "/baseline";
    std::vector<char> block(CMailMessage::kReadBlock);
    for (auto _ : state) benchmark::DoNotOptimize(bench::WriteThenReadBack(path, wire, block));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// state.range(0): the bytes of each stuffed line, CR LF included ("..\r\n" at 4).
void Unstuff(benchmark::State& state) {
    const size_t lineBytes = static_cast<size_t>(state.range(0));
    std::string line = "..";
    line.append(lineBytes - 4, 'x');
    line += "\r\n";
    std::string stuffed;
    while (stuffed.size() < kMessageBytes) stuffed += line;
    std::vector<char> work(stuffed.size());
    size_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), stuffed.data(), stuffed.size());
        state.ResumeTiming();
        kept = spool::RemoveDotStuffing(work.data(), work.size());
        benchmark::DoNotOptimize(kept);
    }
    if (kept != stuffed.size() - stuffed.size() / lineBytes) state.SkipWithError("wrong result");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stuffed.size()));
}

// A chunk that is one whole command line of the given length.
void ParseChunk(benchmark::State& state) {
    std::string chunk = "RETR ";
    chunk.append(static_cast<size_t>(state.range(0)) - 7, '1');
    chunk += "\r\n";
    CPop3Command parser;
    int32_t code = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.ParseChunk(chunk.data(), static_cast<int32_t>(chunk.size()), code));
        benchmark::DoNotOptimize(code);
    }
}

}  // namespace

BENCHMARK(RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainFileIo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Unstuff)->Arg(4)->Arg(80)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseChunk)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->Arg(1 << 20);

BENCHMARK_MAIN();
