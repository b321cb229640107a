// A spool in a private folder with a recording host, and the helpers that feed
// it and read what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spool/mail_message.h"
#include "tests/support/fake_host.h"

namespace spool_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The server's side of the framing: a "." in front of every line that begins with one.
inline std::string Stuff(const std::string& body) {
    std::string out;
    out.reserve(body.size() + body.size() / 8);
    for (size_t line = 0; line < body.size();) {
        size_t end = body.find("\r\n", line);
        end = end == std::string::npos ? body.size() : end + 2;
        if (body[line] == '.') out += '.';
        out.append(body, line, end - line);
        line = end;
    }
    return out;
}

class SpoolTest : public testing::Test {
protected:
    kyph_test::FakeHost host;
    kyph_test::TempFolder folder;
    CMailMessage spool;

    int32_t Create(uint32_t memoryLimitKB = 1024) {
        return spool.Create(folder.Path().c_str(), memoryLimitKB, &host.table, host.identity.id);
    }

    bool Append(const std::string& bytes) {
        kyph_test::ExactBuffer chunk(bytes);
        return spool.Append(chunk.data(), chunk.size());
    }

    std::string FileContent() const { return ReadFile(spool.SpoolPath()); }

    std::string HeldBack() const { return std::string(spool.HeldBack(), spool.HeldBackSize()); }

    // Every ReadBack of one read-back, each block checked against the bound.
    std::string ReadAll() {
        std::string all;
        std::vector<char> out(CMailMessage::kReadBackMax);
        for (int calls = 0; calls < 1'000'000; ++calls) {
            bool last = false;
            const int32_t got = spool.ReadBack(out.data(), last);
            if (got < 0) {
                ADD_FAILURE() << "ReadBack " << got;
                break;
            }
            EXPECT_LE(static_cast<size_t>(got), CMailMessage::kReadBackMax);
            all.append(out.data(), static_cast<size_t>(got));
            if (last) break;
        }
        return all;
    }

    std::vector<int32_t> Reported() const { return host.Recorded().reportedErrors; }
};

}  // namespace spool_test
