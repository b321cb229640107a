// The gate between a pipelining client and the plug-in: whole conversations fed in
// random chunkings against a simulated server, then the cases each rule is about.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/command_gate.h"

namespace host {
namespace {

using Event = CommandGate::ReplyEvent;

// One command line and the server's reply to it; `seen` is what the client must
// get, when that differs from the reply.
struct Exchange {
    std::string command;
    std::string reply;
    std::string seen = "-";
    const std::string& Seen() const { return seen == "-" ? reply : seen; }
};

struct Conversation {
    const char* name;
    std::vector<Exchange> exchanges;
};

const std::string kGreeting = "+OK ready\r\n";

std::vector<Conversation> Conversations() {
    const std::string capa = "+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\npipelining\r\n.\r\n";
    const std::string capaSeen = "+OK\r\nTOP\r\nUIDL\r\nRESP-CODES\r\n.\r\n";
    // A body whose lines look like the end but are not.
    const std::string body = "+OK 40 octets\r\n..\r\n.x\r\n..\r\r\n\r\n. \r\nend.\r\n.\r\n";
    return {
        {"transaction",
         {{"USER alice\r\n", "+OK\r\n"},
          {"PASS secret\r\n", "+OK Logged in.\r\n"},
          {"CAPA\r\n", capa, capaSeen},
          {"STAT\r\n", "+OK 2 320\r\n"},
          {"LIST\r\n", "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n"},
          {"LIST 2\r\n", "+OK 2 200\r\n"},
          {"UIDL\r\n", "+OK\r\n1 a\r\n2 b\r\n.\r\n"},
          {"uidl 1\r\n", "+OK 1 a\r\n"},
          {"TOP 1 0\r\n", "+OK\r\nSubject: x\r\n\r\n.\r\n"},
          {"RETR 1\r\n", body},
          {"retr 2\r\n", "+OK\r\n.\r\n"},
          {"NOOP\r\n", "+OK\r\n"},
          {"QUIT\r\n", "+OK Logging out.\r\n"}}},
        {"refusals",
         {{"RETR 9\r\n", "-ERR There's no message 9.\r\n"},
          {"LIST\r\n", "-ERR Disconnected for inactivity.\r\n"},
          {"CAPA\r\n", "-ERR no\r\n"},
          {"XYZZY\r\n", "-ERR Unknown command.\r\n"},
          {"\r\n", "-ERR Unknown command.\r\n"},
          {"TOP 1 0\r\n", "+OK\r\n.\r\n"}}},
        {"sasl",
         {{"AUTH\r\n", "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n"},
          {"AUTH LOGIN\r\n", "+ VXNlcm5hbWU6\r\n"},
          {"YWxpY2U=\r\n", "+ UGFzc3dvcmQ6\r\n"},
          {"c2VjcmV0\r\n", "+OK Logged in.\r\n"},
          {"AUTH PLAIN\r\n", "+ \r\n"},
          {"LIST\r\n", "-ERR Invalid base64 data in continued response\r\n"},  // a response, not LIST
          {"AUTH PLAIN\r\n", "+ \r\n"},
          {"*\r\n", "-ERR Authentication aborted by client.\r\n"},
          {"AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n", "+OK Logged in.\r\n"},
          {"LIST\r\n", "+OK\r\n.\r\n"}}},
    };
}

// A server that answers each command line in turn, in random chunkings on both sides.
class Simulation {
public:
    Simulation(const Conversation& conversation, uint32_t seed) : rng_(seed), c_(conversation) {
        for (const Exchange& e : c_.exchanges) {
            clientStream_ += e.command;
            expectedSeen_ += e.Seen();
        }
        expectedSeen_ = kGreeting + expectedSeen_;
        replyLeft_ = kGreeting;
        const size_t sizes[] = {1, 2, 5, 17, 4096};
        maxChunk_ = sizes[rng_() % std::size(sizes)];
    }

    void Run() {
        for (int step = 0; step < 100000 && !Done(); ++step) {
            const bool clientTurn = sent_ < clientStream_.size() && (replyLeft_.empty() || rng_() % 2 == 0);
            if (clientTurn) {
                const size_t n = Chunk(clientStream_.size() - sent_);
                gate_.FromClient(std::string_view(clientStream_).substr(sent_, n));
                sent_ += n;
            } else if (!replyLeft_.empty()) {
                const size_t n = Chunk(replyLeft_.size());
                const Event event = gate_.ToClient(std::string_view(replyLeft_).substr(0, n), seen_);
                replyLeft_.erase(0, n);
                if (event == Event::kRetrievalEnded) ++retrievalsEnded_;
                if (event != Event::kNone) {
                    EXPECT_TRUE(replyLeft_.empty()) << "an end before the reply's end";
                }
            }
            Drain();
        }
        ASSERT_TRUE(Done()) << "the conversation stalled; the server has " << atServer_.size() << " bytes";
        EXPECT_EQ(atServer_, clientStream_) << "the commands in order, nothing lost";
        EXPECT_EQ(seen_, expectedSeen_);
        EXPECT_EQ(gate_.Held(), 0u);
    }

    int retrievalsEnded_ = 0;

private:
    bool Done() const { return sent_ == clientStream_.size() && replyLeft_.empty() && gate_.Held() == 0; }

    size_t Chunk(size_t left) { return std::min(left, 1 + rng_() % maxChunk_); }

    void Drain() {
        for (std::string piece = gate_.TakeNext(); !piece.empty(); piece = gate_.TakeNext()) {
            ASSERT_LE(std::count(piece.begin(), piece.end(), '\n'), 1) << "one command line at a time";
            atServer_ += piece;
            if (piece.back() != '\n') continue;
            // A whole line reached the server: the reply to the previous one must be out.
            ASSERT_TRUE(replyLeft_.empty()) << "a second command while a reply was still on its way";
            ASSERT_LT(answered_, c_.exchanges.size());
            replyLeft_ = c_.exchanges[answered_++].reply;
        }
    }

    std::mt19937 rng_;
    const Conversation& c_;
    CommandGate gate_;
    std::string clientStream_, expectedSeen_, replyLeft_, atServer_, seen_;
    size_t sent_ = 0, answered_ = 0, maxChunk_ = 1;
};

TEST(CommandGateTest, ConversationsInRandomChunkingsKeepOrderOneCommandAtATime) {
    for (const Conversation& c : Conversations()) {
        for (uint32_t seed = 1; seed <= 200; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            Simulation s(c, seed);
            s.Run();
            if (::testing::Test::HasFailure()) return;
            if (std::string(c.name) == "transaction") {
                EXPECT_EQ(s.retrievalsEnded_, 2);
            }
        }
    }
}

TEST(CommandGateTest, PipelinedCommandsWaitForThePreviousReplyAndTheGreeting) {
    CommandGate gate;
    std::string seen;
    gate.FromClient("USER a\r\nNOOP\r\nRETR 5\r\n");
    EXPECT_EQ(gate.TakeNext(), "");  // not even the first before the greeting
    EXPECT_EQ(gate.ToClient("+OK hi\r\n", seen), Event::kEnded);
    EXPECT_EQ(gate.TakeNext(), "USER a\r\n");
    EXPECT_EQ(gate.TakeNext(), "");
    EXPECT_EQ(gate.Held(), 14u);
    EXPECT_EQ(gate.ToClient("+OK\r\n", seen), Event::kEnded);
    EXPECT_EQ(gate.TakeNext(), "NOOP\r\n");
    EXPECT_EQ(gate.ToClient("+OK\r\n", seen), Event::kEnded);
    EXPECT_EQ(gate.TakeNext(), "RETR 5\r\n");
    EXPECT_EQ(gate.ToClient("+OK 3 octets\r\nabc\r\n", seen), Event::kNone);
    EXPECT_EQ(gate.ToClient(".\r\n", seen), Event::kRetrievalEnded);
    EXPECT_EQ(seen, "+OK hi\r\n+OK\r\n+OK\r\n+OK 3 octets\r\nabc\r\n.\r\n");
}

TEST(CommandGateTest, AnUnfinishedLinePassesAsItComesOnlyWhileNothingWaits) {
    CommandGate gate;
    std::string seen;
    gate.ToClient(kGreeting, seen);
    for (const char c : std::string("NOOP\r")) {
        gate.FromClient(std::string_view(&c, 1));
        EXPECT_EQ(gate.TakeNext(), std::string(1, c));  // a client typing one byte at a time
    }
    gate.FromClient("\nST");
    EXPECT_EQ(gate.TakeNext(), "\n");
    EXPECT_TRUE(gate.Waiting());
    EXPECT_EQ(gate.TakeNext(), "");  // "ST" waits for the reply to NOOP
    gate.ToClient("+OK\r\n", seen);
    EXPECT_EQ(gate.TakeNext(), "ST");
    gate.FromClient("AT\r\n");
    EXPECT_EQ(gate.TakeNext(), "AT\r\n");
    EXPECT_EQ(gate.ToClient("+OK 1 2\r\n", seen), Event::kEnded);  // a single-line command after all
}

TEST(CommandGateTest, ASaslChallengeLetsTheResponseGoAtOnce) {
    CommandGate gate;
    std::string seen;
    gate.ToClient(kGreeting, seen);
    gate.FromClient("AUTH PLAIN\r\nAGEAcw==\r\nSTAT\r\n");
    EXPECT_EQ(gate.TakeNext(), "AUTH PLAIN\r\n");
    EXPECT_EQ(gate.TakeNext(), "");
    EXPECT_EQ(gate.ToClient("+ \r\n", seen), Event::kContinue);
    EXPECT_FALSE(gate.Waiting());
    EXPECT_EQ(gate.TakeNext(), "AGEAcw==\r\n");
    EXPECT_EQ(gate.TakeNext(), "");
    EXPECT_EQ(gate.ToClient("+OK Logged in.\r\n", seen), Event::kEnded);
    EXPECT_EQ(gate.TakeNext(), "STAT\r\n");
}

TEST(CommandGateTest, OnlyThePipeliningLineLeavesTheCapabilityList) {
    struct Case {
        const char* reply;
        const char* seen;
    } cases[] = {
        {"+OK\r\nPIPELINING\r\n.\r\n", "+OK\r\n.\r\n"},
        {"+OK\r\nPipelining\r\nUSER\r\n.\r\n", "+OK\r\nUSER\r\n.\r\n"},
        {"+OK\r\nPIPELININGX\r\nX-PIPELINING\r\n.\r\n", "+OK\r\nPIPELININGX\r\nX-PIPELINING\r\n.\r\n"},
        {"+OK Capability list follows\r\nSASL PLAIN PIPELINING\r\n.\r\n",
         "+OK Capability list follows\r\nSASL PLAIN PIPELINING\r\n.\r\n"},
        {"-ERR PIPELINING\r\n", "-ERR PIPELINING\r\n"},
    };
    for (const Case& c : cases) {
        for (const size_t chunk : {size_t{1}, size_t{4}, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.reply) + " in chunks of " + std::to_string(chunk));
            CommandGate gate;
            std::string seen;
            gate.ToClient(kGreeting, seen);
            seen.clear();
            gate.FromClient("CAPA\r\n");
            ASSERT_EQ(gate.TakeNext(), "CAPA\r\n");
            const std::string reply = c.reply;
            Event last = Event::kNone;
            for (size_t at = 0; at < reply.size(); at += chunk) {
                last = gate.ToClient(std::string_view(reply).substr(at, chunk), seen);
            }
            EXPECT_EQ(seen, c.seen);
            EXPECT_EQ(last, Event::kEnded);
        }
    }
    // A long capability line passes as it comes, unjudged.
    CommandGate gate;
    std::string seen;
    gate.ToClient(kGreeting, seen);
    gate.FromClient("CAPA\r\n");
    gate.TakeNext();
    const std::string longLine(CommandGate::kCapabilityLine + 10, 'X');
    seen.clear();
    gate.ToClient("+OK\r\n" + longLine, seen);
    EXPECT_EQ(seen, "+OK\r\n" + longLine);
    EXPECT_EQ(gate.ToClient("\r\n.\r\n", seen), Event::kEnded);
}

TEST(CommandGateTest, RefusalsAndStlsEndAtTheirFirstLine) {
    CommandGate gate;
    std::string seen;
    gate.ToClient(kGreeting, seen);
    gate.FromClient("RETR 1\r\n");
    gate.TakeNext();
    EXPECT_EQ(gate.ToClient("-ERR no such message\r\n", seen), Event::kEnded);  // no retrieval
    gate.FromClient("STLS\r\n");
    gate.TakeNext();
    gate.FromClient("\x16\x03\x01 binary\nRETR 1\r\nmore");
    EXPECT_EQ(gate.TakeNext(), "");
    EXPECT_EQ(gate.ToClient("+OK Begin TLS negotiation now.\r\n", seen), Event::kEnded);
    EXPECT_TRUE(gate.Transparent());
    EXPECT_EQ(gate.TakeNext(), "\x16\x03\x01 binary\nRETR 1\r\nmore");  // no longer POP3 text
    seen.clear();
    EXPECT_EQ(gate.ToClient("\x16\x03\x03.\r\n", seen), Event::kNone);
    EXPECT_EQ(seen, "\x16\x03\x03.\r\n");
}

TEST(CommandGateTest, BytesNobodyWaitsForPassUntouched) {
    CommandGate gate;
    std::string seen;
    EXPECT_EQ(gate.ToClient("+OK hi\r\n+OK extra\r\nPIPELINING\r\n", seen), Event::kEnded);
    EXPECT_EQ(seen, "+OK hi\r\n+OK extra\r\nPIPELINING\r\n");
    EXPECT_EQ(gate.ToClient(".\r\n", seen), Event::kNone);
}

}  // namespace
}  // namespace host
