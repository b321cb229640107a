// The per-message log line, from what the proxy sees of a retrieval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "host/retrieval.h"
#include "pop3handler.h"

namespace host {
namespace {

class RetrievalTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::Instance().SetSink([this](std::string_view line) {
            const size_t event = line.find(' ', line.find(' ') + 1);  // after the time and the level
            lines_.emplace_back(line.substr(event + 1));
        });
    }
    void TearDown() override { Logger::Instance().SetSink(nullptr); }

    void Client(RetrievalTracker& t, const std::string& bytes) {
        t.ClientBytes(bytes.data(), bytes.size());
        t.SentToServer(bytes.size(), false);
    }
    void Plugin(RetrievalTracker& t, const std::string& bytes, bool keepAlive, int32_t step) {
        t.SentToClient(bytes.data(), bytes.size(), keepAlive, step, true);
    }
    static ScanReport Report(ScanOutcome outcome, uint64_t size, uint32_t millis) {
        ScanReport r;
        r.size = size;
        r.millis = millis;
        r.outcome = std::move(outcome);
        return r;
    }

    std::vector<std::string> lines_;
};

TEST_F(RetrievalTest, AScannedRetrievalGivesOneLineWithItsCounts) {
    RetrievalTracker t(3);
    Client(t, "RETR 2\r\n");
    t.ServerBytes("+OK 12 octets\r\nSubject", 22);
    Plugin(t, "+OK 12 octets\r\n", true, KYPH_STEP_NONE);  // the status line, marked like a keep-alive
    Plugin(t, "Comments:  \r\n", true, KYPH_STEP_NONE);
    t.SentToServer(6, true);  // "STAT\r\n"
    t.Scanned(Report(ScanOutcome::Clean(), 12, 5));
    Plugin(t, "Subject: x\r\n", false, KYPH_STEP_PENDING);
    Plugin(t, "\r\nbody\r\n.\r\n", false, KYPH_STEP_NONE);
    EXPECT_TRUE(lines_.empty());  // the line comes when the client has the whole reply
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "retr conn=3 msg=2 size=12 scan_ms=5 verdict=clean c2s=14 s2c=51 keepalive=2");
    EXPECT_EQ(t.Pending(), 0u);
}

TEST_F(RetrievalTest, AMessageOverTheLimitIsLoggedUnscannedWithAllItsBytesWhenItHasEnded) {
    RetrievalTracker t(1);
    Client(t, "RETR 9\r\n");
    t.ServerBytes("+OK 99999 octets\r\n", 18);
    Plugin(t, "+OK 99999 octets\r\n", true, KYPH_STEP_NONE);
    Plugin(t, std::string(4000, 'a'), false, KYPH_STEP_PENDING);
    Plugin(t, std::string(100, 'a'), false, KYPH_STEP_PENDING);
    const std::string rest = std::string(900, 'b') + "\r\n.\r\n";  // forwarded as the server sends it
    t.SentToClient(rest.data(), rest.size(), false, KYPH_STEP_NONE, false);
    EXPECT_TRUE(lines_.empty());
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "retr conn=1 msg=9 size=99999 scan_ms=0 verdict=unscanned:over-limit c2s=8 s2c=5023 keepalive=0");
}

TEST_F(RetrievalTest, AReplyThatWasNeverHeldIsLoggedAsUnscanned) {
    RetrievalTracker t(2);
    Client(t, "RETR 3\r\n");
    t.SentToClient("+OK\r\nx\r\n.\r\n", 11, false, KYPH_STEP_NONE, false);
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("verdict=unscanned:not-held"), std::string::npos) << lines_[0];
}

TEST_F(RetrievalTest, PipelinedAndSplitCommandsAreMatchedInOrder) {
    RetrievalTracker t(4);
    Client(t, "NOOP\r\nRETR 1\r\nre");
    Client(t, "tr 2\r\nRETR x\r\nRETR 3 4\r\n");
    EXPECT_EQ(t.Pending(), 2u);
    for (const char* verdict : {"a", "b"}) {
        t.Scanned(Report(ScanOutcome::Infected(verdict), 1, 0));
        Plugin(t, "x\r\n.\r\n", false, KYPH_STEP_NONE);
        t.ReplyEnded();
    }
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0].rfind("retr conn=4 msg=1 ", 0), 0u) << lines_[0];
    EXPECT_NE(lines_[0].find("verdict=infected:a"), std::string::npos);
    EXPECT_EQ(lines_[1].rfind("retr conn=4 msg=2 ", 0), 0u) << lines_[1];
}

TEST_F(RetrievalTest, ARefusedRetrievalAndAScanErrorPassedOnAreSaidSo) {
    RetrievalTracker t(5);
    Client(t, "RETR 7\r\n");
    t.Refused();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "retr-refused conn=5 msg=7");

    Client(t, "RETR 8\r\n");
    t.Scanned(Report(ScanOutcome::Failed("timeout"), 10, 60000));  // policy pass: not replaced
    Plugin(t, "x\r\n.\r\n", false, KYPH_STEP_NONE);
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_NE(lines_[1].find("verdict=error:timeout"), std::string::npos);
    EXPECT_EQ(lines_[2], "unscanned conn=5 msg=8 reason=timeout policy=pass");
}

TEST_F(RetrievalTest, ForwardedBytesThatLookLikeAnEndDoNotEndAHeldRetrieval) {
    RetrievalTracker t(6);
    Client(t, "RETR 1\r\n");
    t.SentToClient(".\r\n", 3, false, KYPH_STEP_NONE, false);  // the proxy's own forward
    Plugin(t, "Comments:  \r\n", true, KYPH_STEP_NONE);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(t.Pending(), 1u);
}

}  // namespace
}  // namespace host
