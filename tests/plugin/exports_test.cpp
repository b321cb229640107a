// The plug-in frame through its exports, as a host drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_host.h"

namespace {

using kyph_test::FakeHost;
using kyph_test::Plugin;
using kyph_test::Wire;
using Clock = std::chrono::steady_clock;

class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_.spoolFolder = folder_.Path();
        ASSERT_EQ(plugin_.Init(&host_.table, &host_.identity), 0);
    }

    void* Create(Wire& connection) { return plugin_.CreateCtx(nullptr, &Wire::Callback, connection.UserData()); }
    int32_t Client(void* session, const std::string& bytes) {
        return plugin_.ScanData(session, bytes.data(), static_cast<uint32_t>(bytes.size()), KYPH_KIND_CLIENT);
    }
    int32_t Server(void* session, const std::string& bytes) {
        return plugin_.ScanData(session, bytes.data(), static_cast<uint32_t>(bytes.size()), KYPH_KIND_SERVER);
    }

    Plugin& plugin_ = Plugin::Get();
    kyph_test::TempFolder folder_;
    FakeHost host_;
};

TEST_F(ExportsTest, NullSessionIsRefusedWhateverTheKind) {
    for (int32_t kind : {0, 1, 2, 3, 4, -1})
        EXPECT_EQ(plugin_.ScanData(nullptr, "x", 1, kind), KYPH_BAD_SESSION) << "kind " << kind;
}

TEST_F(ExportsTest, StubsAnswerZero) {
    for (auto stub : plugin_.Stubs) EXPECT_EQ(stub(), 0);
}

TEST_F(ExportsTest, UnknownKindsAreForwardedAndLeaveTheSessionAlone) {
    Wire connection;
    void* session = Create(connection);
    ASSERT_NE(session, nullptr);
    const std::string retr = "RETR 1\r\n";
    for (int32_t kind : {0, 4, -1})
        EXPECT_EQ(plugin_.ScanData(session, retr.data(), 8, kind), KYPH_FORWARD) << "kind " << kind;
    // Still Idle: a STAT-shaped reply is forwarded, not taken for a keep-alive answer.
    EXPECT_EQ(Server(session, "+OK 2 320\r\n"), KYPH_FORWARD);
    EXPECT_EQ(connection.Size(), 0u);
    plugin_.FreeContext(session);
}

TEST_F(ExportsTest, PendingKindBeforeAnyDeliveryTakesTheClientPath) {
    Wire connection;
    void* session = Create(connection);
    const std::string retr = "RETR 1\r\n";
    EXPECT_EQ(plugin_.ScanData(session, retr.data(), 8, KYPH_KIND_PENDING), KYPH_FORWARD);
    // The command was seen: the session now awaits the RETR reply and drops a STAT reply.
    EXPECT_EQ(Server(session, "+OK 2 320\r\n"), KYPH_HANDLED);
    plugin_.FreeContext(session);
}

TEST_F(ExportsTest, FailedScanContextGivesARegisteredSessionInError) {
    host_.openScanContextFails = true;
    Wire connection;
    void* session = Create(connection);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Server(session, "+OK\r\n"), KYPH_ABORT);
    plugin_.FreeContext(session);
    EXPECT_TRUE(host_.Recorded().closedScanContexts.empty());
    EXPECT_EQ(connection.Size(), 0u);
}

TEST_F(ExportsTest, FreeingNullDoesNothing) {
    plugin_.FreeContext(nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(plugin_.Exit(), 0);  // the registry is still empty
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ExportsTest, ExitWithAnEmptyRegistryWaitsOneRound) {
    const auto start = Clock::now();
    EXPECT_EQ(plugin_.Exit(), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_TRUE(host_.Recorded().reportedErrors.empty());
}

TEST_F(ExportsTest, ExitReturnsSoonAfterTheLastSessionIsFreedElsewhere) {
    Wire connection;
    void* session = Create(connection);
    std::atomic<bool> freed{false};
    Clock::time_point freedAt;
    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        freedAt = Clock::now();
        plugin_.FreeContext(session);
        freed = true;
    });
    EXPECT_EQ(plugin_.Exit(), 0);
    const auto returnedAt = Clock::now();
    freer.join();
    EXPECT_TRUE(freed);
    EXPECT_GE(returnedAt, freedAt);
    EXPECT_LT(returnedAt - freedAt, std::chrono::seconds(2));  // about 200 ms; generous for loaded machines
}

TEST_F(ExportsTest, DisconnectAllWithNoSessionsChangesNothing) { EXPECT_EQ(plugin_.DisconnectAllSessions(), 0); }

TEST_F(ExportsTest, DisconnectAllTwicePlaysTheShutdownAgain) {
    Wire connection;
    void* session = Create(connection);
    for (int round = 0; round < 2; ++round) {
        connection.Clear();
        EXPECT_EQ(plugin_.DisconnectAllSessions(), 0);
        EXPECT_EQ(Client(session, "NOOP\r\n"), KYPH_HANDLED);
        EXPECT_EQ(Server(session, "+OK\r\n"), KYPH_HANDLED);
        EXPECT_EQ(Client(session, "NOOP\r\n"), KYPH_FINISHED);
        EXPECT_EQ(Server(session, "+OK\r\n"), KYPH_FINISHED);
        const auto sends = connection.Sends();
        ASSERT_EQ(sends.size(), 2u) << "round " << round;
        EXPECT_EQ(sends[0].direction, KYPH_TO_SERVER);
        EXPECT_EQ(sends[0].bytes, "RSET\r\nQUIT\r\n");
        EXPECT_EQ(sends[0].step, KYPH_STEP_PENDING);
        EXPECT_EQ(sends[1].direction, KYPH_TO_CLIENT);
        EXPECT_EQ(sends[1].bytes, "-ERR Server Unavailable\r\n");
        EXPECT_EQ(sends[1].step, KYPH_STEP_LAST);
    }
    plugin_.FreeContext(session);
}

// Creation, freeing and disconnecting on many threads at once (meant for TSan).
TEST_F(ExportsTest, ManyThreadsCreateFeedDisconnectAndFree) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<bool> stop{false};
    std::thread disconnecter([&] {
        for (int i = 0; i < 1000 && !stop; ++i) {
            plugin_.DisconnectAllSessions();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                Wire connection;
                void* session = Create(connection);
                ASSERT_NE(session, nullptr);
                for (int chunk = 0; chunk < 4; ++chunk) {
                    const int32_t result = Client(session, "NOOP\r\n");
                    EXPECT_TRUE(result == KYPH_FORWARD || result == KYPH_HANDLED || result == KYPH_FINISHED) << result;
                }
                plugin_.FreeContext(session);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    stop = true;
    disconnecter.join();
    const auto start = Clock::now();
    EXPECT_EQ(plugin_.Exit(), 0);  // every session was freed
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
