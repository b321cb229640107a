// The per-message log line, from what the proxy sees of a retrieval.
#include <gtest/gtest.h>

#include <optional>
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

    // A RETR as the command gate hands it on.
    void Retr(RetrievalTracker& t, uint64_t message, std::optional<uint64_t> topLines = std::nullopt) {
        t.Retrieving(message, topLines);
        t.SentToServer(("RETR " + std::to_string(message) + "\r\n").size(), false);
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
    Retr(t, 2);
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

// The server's end of a message is found however the reply is cut, CRs that begin no end
// included; what follows it in the same read is counted back.
TEST_F(RetrievalTest, TheServersEndIsFoundAcrossEveryCut) {
    // Near-ends before the end, and an empty body whose end begins right after the status line.
    for (const std::string reply :
         {"+OK\r\na\r\r\n.\r\r\n..x\r\n\r\n.\r\nNEXT", "+OK\r\n.\r\nNEXT", "+OK 9\r\n\r\n.\r\r\n.\n\r\n.\r\nNEXT"}) {
        const size_t end = reply.size() - 4;  // "NEXT" follows it
        for (size_t cut = 0; cut <= reply.size(); ++cut) {
            RetrievalTracker t(1);
            Retr(t, 1);
            const size_t first = t.ServerBytes(reply.data(), cut);
            const size_t second = t.ServerBytes(reply.data() + cut, reply.size() - cut);
            EXPECT_EQ(first, cut < end ? 0 : cut - end) << reply << cut;
            // After the end, nothing is looked at.
            EXPECT_EQ(second, cut < end ? reply.size() - end : 0) << reply << cut;
        }
    }
}

TEST_F(RetrievalTest, AMessageOverTheLimitIsLoggedUnscannedWithAllItsBytesWhenItHasEnded) {
    RetrievalTracker t(1);
    Retr(t, 9);
    t.ServerBytes("+OK 99999 octets\r\n", 18);
    Plugin(t, "+OK 99999 octets\r\n", true, KYPH_STEP_NONE);
    Plugin(t, std::string(4000, 'a'), false, KYPH_STEP_PENDING);
    Plugin(t, std::string(100, 'a'), false, KYPH_STEP_PENDING);
    const std::string rest = std::string(900, 'b') + "\r\n.\r\n";  // forwarded as the server sends it
    t.SentToClient(rest.data(), rest.size(), false, KYPH_STEP_NONE, false);
    EXPECT_TRUE(lines_.empty());
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              "retr conn=1 msg=9 size=99999 scan_ms=0 verdict=unscanned:over-limit c2s=8 s2c=5023 keepalive=0");
}

TEST_F(RetrievalTest, AReplyThatWasNeverHeldIsLoggedAsUnscanned) {
    RetrievalTracker t(2);
    Retr(t, 3);
    t.SentToClient("+OK\r\nx\r\n.\r\n", 11, false, KYPH_STEP_NONE, false);
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("verdict=unscanned:not-held"), std::string::npos) << lines_[0];
}

TEST_F(RetrievalTest, MessageBytesBeforeAScanMakeTheRetrievalUnscannedForGood) {
    struct Case {
        const char* name;
        bool byPlugin;
        int32_t step;
        const char* verdict;
    } const cases[] = {
        {"the plug-in's first piece over the limit", true, KYPH_STEP_PENDING, "unscanned:over-limit"},
        {"a plain send without the mark", true, KYPH_STEP_NONE, "unscanned:not-held"},
        {"a forwarded chunk", false, KYPH_STEP_NONE, "unscanned:not-held"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        RetrievalTracker t(2);
        Retr(t, 4);
        // Status line and keep-alive texts are no message content.
        EXPECT_TRUE(t.SentToClient("+OK 9 octets\r\n", 14, false, KYPH_STEP_NONE, false, true));
        EXPECT_TRUE(t.SentToClient("Comments:  \r\n", 13, true, KYPH_STEP_NONE, true, true));
        EXPECT_FALSE(t.SentToClient("Subject: x\r\n", 12, false, c.step, c.byPlugin, true));
        // From then on all of it, whatever it comes with; the plug-in's own texts still pass.
        EXPECT_FALSE(t.SentToClient(".\r\n", 3, false, KYPH_STEP_NONE, false, true));
        EXPECT_TRUE(t.SentToClient("-ERR Server Unavailable\r\n", 25, false, KYPH_STEP_LAST, true, true));
        t.Closed();
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_NE(lines_[0].find(std::string("verdict=") + c.verdict +
                                 " c2s=8 s2c=52 keepalive=1 delivered=none action=retry-later"),
                  std::string::npos)
            << lines_[0];
    }
}

TEST_F(RetrievalTest, RetrievalsAreMatchedInOrder) {
    RetrievalTracker t(4);
    Retr(t, 1);
    Retr(t, 2);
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

// Pipelined: the server's replies follow one another in one read, a refusal among them;
// scans, ends and the refusal passed on to the client are matched to their messages in order.
TEST_F(RetrievalTest, PipelinedRetrievalsAreFollowedInOrderARefusalAmongThem) {
    RetrievalTracker t(9);
    Retr(t, 1);
    Retr(t, 2);
    Retr(t, 3);
    const std::string server = "+OK 5 octets\r\na\r\n.\r\n-ERR no\r\n+OK 9 octets\r\nb\r\n.\r\nX";
    EXPECT_EQ(t.ServerBytes(server.data(), server.size()), 1u) << "only what follows the last one";
    t.Scanned(Report(ScanOutcome::Clean(), 5, 1));
    Plugin(t, "+OK 5 octets\r\n", true, KYPH_STEP_NONE);
    Plugin(t, "a\r\n.\r\n", false, KYPH_STEP_NONE);
    t.ReplyEnded();
    t.SentToClient("-ERR no\r\n", 9, false, KYPH_STEP_NONE, true);  // passed on by the plug-in
    t.Scanned(Report(ScanOutcome::Infected("x"), 9, 2));
    Plugin(t, "+OK 9 octets\r\n", true, KYPH_STEP_NONE);
    Plugin(t, "notice\r\n.\r\n", false, KYPH_STEP_NONE);
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].rfind("retr conn=9 msg=1 size=5 scan_ms=1 verdict=clean ", 0), 0u) << lines_[0];
    EXPECT_EQ(lines_[1], "retr-refused conn=9 msg=2");
    EXPECT_EQ(lines_[2].rfind("retr conn=9 msg=3 size=9 scan_ms=2 verdict=infected:x ", 0), 0u) << lines_[2];
    EXPECT_EQ(t.Pending(), 0u);
}

TEST_F(RetrievalTest, ARetrievalCutShortByTheConnectionStillGetsItsLine) {
    struct Case {
        const char* name;
        bool scanned, failClosed, withheld;
        std::string sent;  // message bytes the plug-in sent before the close
        const char* expected;
    } cases[] = {
        {"over the limit, cut short by the client", false, false, false, std::string(3000, 'a'),
         "verdict=unscanned:over-limit c2s=8 s2c=3018 keepalive=0 delivered=partial"},
        {"over the limit, withheld by policy", false, false, true, "",
         "verdict=unscanned:over-limit c2s=8 s2c=18 keepalive=0 delivered=none action=retry-later"},
        {"scan failed, retry later", true, true, false, "",
         "verdict=error:timeout c2s=8 s2c=18 keepalive=0 delivered=none action=retry-later"},
        {"clean, cut short", true, false, false, "Subject: x\r\n",
         "verdict=clean c2s=8 s2c=30 keepalive=0 delivered=partial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        RetrievalTracker t(7);
        Retr(t, 3, 5);
        t.ServerBytes("+OK 99999 octets\r\n", 18);
        Plugin(t, "+OK 99999 octets\r\n", true, KYPH_STEP_NONE);
        if (c.scanned) {
            ScanReport r = Report(c.failClosed ? ScanOutcome::Failed("timeout") : ScanOutcome::Clean(), 10, 1);
            r.failClosed = c.failClosed;
            t.Scanned(r);
        }
        EXPECT_EQ(t.DeliveringUnscanned(), !c.scanned);
        if (c.withheld) t.Withhold("unscanned:over-limit");
        if (!c.sent.empty()) Plugin(t, c.sent, false, KYPH_STEP_PENDING);
        t.Closed();
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_NE(lines_[0].find(c.expected), std::string::npos) << lines_[0];
        EXPECT_NE(lines_[0].find(" top=5"), std::string::npos) << lines_[0];
        EXPECT_EQ(t.Pending(), 0u);
    }
    // A RETR the server never answered retrieved nothing: no line.
    lines_.clear();
    RetrievalTracker t(8);
    Retr(t, 1);
    t.Closed();
    EXPECT_TRUE(lines_.empty());
}

TEST_F(RetrievalTest, ARefusedRetrievalAndAScanErrorPassedOnAreSaidSo) {
    RetrievalTracker t(5);
    Retr(t, 7);
    t.Refused();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "retr-refused conn=5 msg=7");

    Retr(t, 8);
    t.Scanned(Report(ScanOutcome::Failed("timeout"), 10, 60000));  // policy pass: not replaced
    Plugin(t, "x\r\n.\r\n", false, KYPH_STEP_NONE);
    t.ReplyEnded();
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_NE(lines_[1].find("verdict=error:timeout"), std::string::npos);
    EXPECT_EQ(lines_[2], "unscanned conn=5 msg=8 reason=timeout policy=pass");
}

TEST_F(RetrievalTest, ForwardedBytesThatLookLikeAnEndDoNotEndAHeldRetrieval) {
    RetrievalTracker t(6);
    Retr(t, 1);
    t.SentToClient(".\r\n", 3, false, KYPH_STEP_NONE, false);  // the proxy's own forward
    Plugin(t, "Comments:  \r\n", true, KYPH_STEP_NONE);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(t.Pending(), 1u);
}

// The connection's side of the counts: what it queues and what the client's socket takes.
struct Wire {
    WireCounts counts;
    void Queue(WireCounts::Direction& d, size_t n) { d.queued += n; }
    void Write(WireCounts::Direction& d, size_t n) { d.written += n; }
};

TEST_F(RetrievalTest, ASlowReadersLineCountsWrittenBytesAndWaitsForTheLastOfThem) {
    // The server's status line and message are queued at once; the client's socket takes
    // 1000 bytes, then the rest. A TOP cut means the client gets fewer bytes than the
    // plug-in sent: only written bytes count.
    const std::string message = "+OK 3000 octets\r\n" + std::string(3000, 'x') + "\r\n.\r\n";
    for (const bool closesEarly : {false, true}) {
        SCOPED_TRACE(closesEarly ? "the connection closes first" : "the rest is written");
        lines_.clear();
        Wire wire;
        wire.Queue(wire.counts.toClient, 500);  // an earlier reply, not written yet: not this one's
        RetrievalTracker t(9, &wire.counts);
        t.Retrieving(4, 5, "0005");
        wire.Queue(wire.counts.toServer, 8);  // "RETR 4\r\n"
        wire.Write(wire.counts.toServer, 8);
        t.ServerBytes(message.data(), message.size());
        const size_t status = message.find("\r\n") + 2;  // passed on before the scan
        Plugin(t, message.substr(0, status), false, KYPH_STEP_NONE);
        t.Scanned(Report(ScanOutcome::Clean(), 3000, 2));
        Plugin(t, message.substr(status), false, KYPH_STEP_NONE);
        wire.Queue(wire.counts.toClient, 1200);  // the gate cut it for TOP
        wire.Write(wire.counts.toClient, 1500);  // the earlier reply and 1000 of this one
        t.ReplyEnded();
        t.Written();
        EXPECT_TRUE(lines_.empty()) << lines_[0];  // 200 bytes are still on their way
        if (closesEarly) {
            t.Closed();
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_EQ(lines_[0],
                      "retr conn=9 msg=4 size=3000 scan_ms=2 verdict=clean c2s=8 s2c=1000 keepalive=0 "
                      "delivered=partial top=5");
            continue;
        }
        wire.Write(wire.counts.toClient, 200);
        wire.Queue(wire.counts.toClient, 6);  // a later reply's bytes, written too
        wire.Write(wire.counts.toClient, 6);
        t.Written();
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0], "retr conn=9 msg=4 size=3000 scan_ms=2 verdict=clean c2s=8 s2c=1200 keepalive=0 top=5");
        t.Closed();
        EXPECT_EQ(lines_.size(), 1u);
    }
}

TEST_F(RetrievalTest, ATopCountPast64BitsIsLoggedAsGiven) {
    const std::pair<std::string, std::string> cases[] = {
        {"99999999999999999999", " top=99999999999999999999"},
        {"000", " top=0"},
        {std::string(40, '9'), " top=" + std::string(32, '9') + "..."},
    };
    for (const auto& [given, logged] : cases) {
        SCOPED_TRACE(given);
        lines_.clear();
        RetrievalTracker t(2);
        t.Retrieving(1, UINT64_MAX, given);
        t.ServerBytes("+OK\r\n", 5);
        Plugin(t, "+OK\r\nx\r\n.\r\n", false, KYPH_STEP_NONE);
        t.ReplyEnded();
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_TRUE(lines_[0].ends_with(logged)) << lines_[0];
    }
}

}  // namespace
}  // namespace host
