// A message over the memory limit, end to end inside the host: the real plug-in, the
// pump and the command gate, a server script fed in chunks. Wherever the limit falls,
// the over-limit policy holds for every byte of the message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/eicar.h"
#include "host/log.h"
#include "tests/support/pump_wire.h"

#ifdef KYPH_PLUGIN_FILE
namespace host {
namespace {

constexpr uint32_t kLimitKB = 1;
constexpr size_t kLimit = kLimitKB * 1024;

class OverLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_.memoryLimitKB = kLimitKB;
        config_.keepAliveMs = 0;
        const std::string error = plugin_.Start(KYPH_PLUGIN_FILE, config_);
        ASSERT_EQ(error, "");
        Logger::Instance().SetSink([this](std::string_view line) {
            if (line.find(" retr ") != std::string_view::npos) retr_.emplace_back(line);
        });
    }
    void TearDown() override { Logger::Instance().SetSink(nullptr); }

    // The greeting, "RETR 1", then the server's chunks, each followed by the steps the
    // plug-in asks for, until the connection ends. The connection is closed at the end.
    std::unique_ptr<kyph_test::PumpWire> Run(const std::vector<std::string>& chunks) {
        return plugin_.Run(config_, "RETR 1\r\n", chunks);
    }

    const std::string& Retr() {
        static const std::string none;
        EXPECT_EQ(retr_.size(), 1u);
        return retr_.empty() ? none : retr_.back();
    }

    kyph_test::PumpedPlugin plugin_;
    Config config_;
    std::vector<std::string> retr_;
};

// Cuts `wire` into the chunks given by their lengths; the rest is the last chunk.
std::vector<std::string> Cut(const std::string& wire, const std::vector<size_t>& lengths) {
    std::vector<std::string> chunks;
    size_t at = 0;
    for (const size_t n : lengths) {
        chunks.push_back(wire.substr(at, n));
        at += n;
    }
    if (at < wire.size()) chunks.push_back(wire.substr(at));
    return chunks;
}

std::string Lines(size_t bytes, const std::string& prefix) {
    std::string lines;
    for (int n = 0; lines.size() < bytes; ++n) lines += prefix + " line " + std::to_string(n) + " of the body\r\n";
    return lines;
}

TEST_F(OverLimitTest, WhereverTheLimitFallsThePolicyHoldsForTheWholeMessage) {
    const std::string eicar(EicarFinder::kTestString);
    const std::string status = "+OK message follows\r\n";
    struct Case {
        const char* name;
        std::string message;         // the body as the server sends it, terminator included
        std::vector<size_t> chunks;  // lengths of the chunks after the status line
        bool overLimit;
    };
    const std::string longFirst = "X-Long: " + std::string(1500, 'h') + eicar + "\r\n\r\nbody\r\n.\r\n";
    // Its long line runs from about 900 to 1280 bytes: the limit falls inside it.
    const std::string middle =
        Lines(900, "a") + "X: " + std::string(300, 'm') + eicar + "\r\n" + Lines(800, "b") + ".\r\n";
    const std::string body = "Subject: s\r\n\r\n" + eicar + "\r\n" + Lines(kLimit + 100, "c");
    const std::string exact = "Subject: s\r\n\r\n" + eicar + "\r\n" + Lines(kLimit - 200, "d");
    const std::string exactBody = exact + std::string(kLimit - exact.size() - 2, 'e') + "\r\n";
    const std::vector<Case> cases = {
        {"the first line is longer than the limit", longFirst, {700, 700, 700}, true},
        {"a middle line", middle, {500, 600, 500}, true},
        {"the chunk that passes the limit ends inside the terminator", body + ".\r\n", {body.size() + 1}, true},
        {"... after its CR", body + ".\r\n", {body.size() + 2}, true},
        {"the limit reached exactly, the terminator next", exactBody + ".\r\n", {kLimit}, false},
        {"the limit passed by the chunk that holds the terminator", body + ".\r\n", {}, false},
    };
    for (const OverLimitPolicy policy : {OverLimitPolicy::RetryLater, OverLimitPolicy::Pass}) {
        for (const Case& c : cases) {
            const bool retryLater = policy == OverLimitPolicy::RetryLater;
            SCOPED_TRACE(std::string(c.name) + (retryLater ? ", retry-later" : ", pass"));
            retr_.clear();
            config_.overLimit = policy;
            std::vector<std::string> chunks = Cut(c.message, c.chunks);
            chunks.front() = status + chunks.front();
            const auto wire = Run(chunks);
            const std::string& line = Retr();
            if (!c.overLimit) {
                // Scanned: the notice goes in the message's place, whatever the policy.
                EXPECT_NE(line.find("verdict=infected:"), std::string::npos) << line;
                EXPECT_EQ(wire->client.find(eicar), std::string::npos);
                EXPECT_TRUE(wire->client.ends_with("\r\n.\r\n"));
            } else if (retryLater) {
                // Not a byte of the message: the status line, then the end of the connection.
                EXPECT_EQ(wire->client, status);
                EXPECT_TRUE(wire->ended);
                EXPECT_NE(line.find("verdict=unscanned:over-limit"), std::string::npos) << line;
                EXPECT_NE(line.find("delivered=none action=retry-later"), std::string::npos) << line;
            } else {
                // Every byte, as the server sent it, and said so.
                EXPECT_EQ(wire->client, status + c.message);
                EXPECT_FALSE(wire->ended);
                EXPECT_NE(line.find("verdict=unscanned:over-limit"), std::string::npos) << line;
                EXPECT_EQ(line.find("delivered="), std::string::npos) << line;
            }
            EXPECT_EQ(wire->unsolicited, 0u);
        }
    }
}

TEST_F(OverLimitTest, BytesBehindAMessagesEndAreCountedOnceWhoeverDropsThem) {
    const std::string planted = "+OK 20 octets\r\nplanted\r\n.\r\n";
    const std::string small = "Subject: s\r\n\r\nbody\r\n.\r\n";
    const std::string large = Lines(kLimit + 500, "f") + ".\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    };
    const std::vector<Case> cases = {
        // The plug-in spools the message and drops what follows it in the same chunk.
        {"in the chunk that ends a spooled message", {"+OK\r\n" + small + planted}},
        {"the message in two chunks", {"+OK\r\n" + small.substr(0, 9), small.substr(9) + planted}},
        {"its terminator split between two chunks",
         {"+OK\r\n" + small.substr(0, small.size() - 2), small.substr(small.size() - 2) + planted}},
        // Over the limit the rest passes through the gate, which drops them itself.
        {"behind a message over the limit", {"+OK\r\n" + large.substr(0, 1500), large.substr(1500) + planted}},
    };
    config_.overLimit = OverLimitPolicy::Pass;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        retr_.clear();
        const auto wire = Run(c.chunks);
        EXPECT_EQ(wire->unsolicited, planted.size());
        EXPECT_EQ(wire->client.find("planted"), std::string::npos);
        EXPECT_TRUE(wire->client.ends_with("\r\n.\r\n"));
        Retr();
    }
}

}  // namespace
}  // namespace host
#endif
