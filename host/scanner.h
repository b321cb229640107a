// Scanner backends: each judges one message file. Scan runs on the calling thread
// and may take as long as the backend's time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/config.h"

namespace host {

struct ScanOutcome {
    // TooLarge: the scanner refused the message for its size. It is not an error to
    // retry (the message will not shrink): the over-limit policy decides, as for a
    // message over the memory limit.
    enum class Kind {
        Clean,
        Infected,
        Error,
        TooLarge
    };
    Kind kind = Kind::Error;
    std::string detail;  // the infection's name, or why the scan failed (one token)
    // The bytes of the file as the scanner read it, told by the scanners that read it
    // themselves; -1: not learnt (the host then asks the file system).
    int64_t fileSize = -1;

    static ScanOutcome Clean() { return {Kind::Clean, {}}; }
    static ScanOutcome Infected(std::string name) { return {Kind::Infected, std::move(name)}; }
    static ScanOutcome Failed(std::string reason) { return {Kind::Error, std::move(reason)}; }
    static ScanOutcome TooLarge() { return {Kind::TooLarge, "scanner-limit"}; }
    // "clean", "infected:NAME", "error:REASON" or "unscanned:scanner-limit".
    std::string Verdict() const;
};

class Scanner {
public:
    virtual ~Scanner() = default;
    virtual ScanOutcome Scan(const std::string& path) = 0;
    // Tried once at start: whether the backend can scan at all (clamd answers, the
    // program can be run). False with a sentence saying what is wrong; a backend with
    // nothing to try passes.
    virtual bool Check(std::string& error) {
        (void)error;
        return true;
    }
    // Tried once at start: a sentence when the backend is known to refuse messages of
    // `bytes` bytes for their size, else empty (it takes them, or it cannot be learnt).
    virtual std::string RefusesSize(uint64_t bytes) {
        (void)bytes;
        return {};
    }
    // Scans a small file in about the time it takes to read it, in this process, and
    // never waits for another: such a scan may run where a wait would stall others.
    virtual bool Quick() const noexcept { return false; }
};

// Finds the EICAR test string; needs nothing else.
class BuiltinScanner final : public Scanner {
public:
    ScanOutcome Scan(const std::string& path) override;
    bool Quick() const noexcept override { return true; }
};

// Runs a program on the file: exit 0 clean, 1 infected, anything else an error. The
// arguments are passed as they are; "{}" stands for the file, else the file goes last.
// On a find the name is taken from a "NAME FOUND" line of its output when there is one.
class CommandScanner final : public Scanner {
public:
    CommandScanner(std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout);
    ScanOutcome Scan(const std::string& path) override;
    // The program is found (through PATH for a bare name) and may be run.
    bool Check(std::string& error) override;
    std::vector<std::string> CommandFor(const std::string& path) const;

private:
    std::string program_;
    std::vector<std::string> args_;
    std::chrono::milliseconds timeout_;
};

// Streams the file to clamd with INSTREAM over a Unix or TCP socket.
class ClamdScanner final : public Scanner {
public:
    ClamdScanner(ClamdAddress address, std::chrono::milliseconds timeout);
    ScanOutcome Scan(const std::string& path) override;
    // clamd answers PING with PONG within the scan's time-out.
    bool Check(std::string& error) override;
    // clamd checks each INSTREAM chunk's announced size against its StreamMaxLength as it
    // arrives: a stream announced at `bytes` and sent no further is refused at once, or
    // closed without an answer.
    std::string RefusesSize(uint64_t bytes) override;

private:
    ScanOutcome Exchange(const std::string& path);
    ClamdAddress address_;
    std::chrono::milliseconds timeout_;
};

std::unique_ptr<Scanner> MakeScanner(const Config& config);

// The name in a "...: NAME FOUND" line of scanner output, or empty.
std::string FoundName(const std::string& output);

}  // namespace host
