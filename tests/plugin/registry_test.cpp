// The handler's registry and identity, through the static core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/pop3_handler.h"
#include "pop3/session.h"
#include "tests/support/fake_host.h"

namespace {

TEST(HandlerIdentity, LongNamesAreCutAt31Characters) {
    kyph_test::FakeHost host;
    const std::string name40(40, 'n');
    // The identity record as a host may lay it out: the id, then a NUL-terminated name.
    struct {
        int32_t id;
        char name[41];
    } record{};
    record.id = 42;
    std::memcpy(record.name, name40.c_str(), 41);
    CProtocolHandler handler;
    EXPECT_EQ(handler.Init(&host.table, reinterpret_cast<const HandlerIdentity*>(&record)), 0);
    EXPECT_EQ(handler.Id(), 42);
    EXPECT_EQ(std::string(handler.Name()), name40.substr(0, 31));
    EXPECT_EQ(handler.Exit(), 0);
    EXPECT_TRUE(host.Recorded().reportedErrors.empty());
}

TEST(HandlerIdentity, ShortNamesAreKeptWhole) {
    kyph_test::FakeHost host;
    CProtocolHandler handler;
    EXPECT_EQ(handler.Init(&host.table, &host.identity), 0);
    EXPECT_STREQ(handler.Name(), host.identity.name);
}

TEST(HandlerSlots, BaseDefaultsAnswerAsDocumented) {
    CProtocolHandler handler;
    EXPECT_EQ(handler.IsSupport(), 9);
    EXPECT_EQ(handler.DisconnectAll(), 0);
    EXPECT_EQ(handler.ScanData(nullptr, nullptr, 0, 1), 0);
    EXPECT_EQ(handler.OnInit(), 0);
    EXPECT_EQ(handler.OnExit(), 0);
}

class FailingHooks final : public CProtocolHandler {
public:
    int32_t OnInit() noexcept override { return -5; }
    int32_t OnExit() noexcept override { return -6; }
};

TEST(HandlerHooks, NonZeroHookResultsAreReportedAndReturned) {
    kyph_test::FakeHost host;
    FailingHooks handler;
    EXPECT_EQ(handler.Init(&host.table, &host.identity), -5);
    EXPECT_EQ(handler.Exit(), -6);
    const auto calls = host.Recorded();
    EXPECT_EQ(calls.reportedErrors, (std::vector<int32_t>{-5, -6}));
    EXPECT_EQ(calls.reportedIds, (std::vector<int32_t>{host.identity.id, host.identity.id}));
}

TEST(SessionRegistry, ASessionRegisteredTwiceIsRemovedWholeAndDestroyedOnce) {
    kyph_test::FakeHost host;
    CPop3Handler& handler = ThePop3Handler();
    handler.Init(&host.table, &host.identity);
    auto* session = new CPop3Session();
    ASSERT_TRUE(handler.Sessions().Append(session));
    ASSERT_TRUE(handler.Sessions().Append(session));
    handler.FreeContext(session);  // ASan reports a double delete if destroyed twice
    EXPECT_TRUE(handler.Sessions().IsEmpty());
}

TEST(SessionRegistry, AnUnregisteredSessionIsStillDestroyed) {
    CPop3Handler& handler = ThePop3Handler();
    auto* session = new CPop3Session();
    handler.FreeContext(session);  // LeakSanitizer reports it if not destroyed
    EXPECT_TRUE(handler.Sessions().IsEmpty());
}

TEST(SessionRegistry, DisconnectAllMarksEverySession) {
    kyph_test::FakeHost host;
    CPop3Handler& handler = ThePop3Handler();
    handler.Init(&host.table, &host.identity);
    void* first = handler.CreateContext(nullptr, nullptr, 0);
    void* second = handler.CreateContext(nullptr, nullptr, 0);
    EXPECT_EQ(handler.DisconnectAll(), 0);
    EXPECT_EQ(static_cast<CPop3Session*>(first)->State(), SessionState::Disconnecting);
    EXPECT_EQ(static_cast<CPop3Session*>(second)->State(), SessionState::Disconnecting);
    handler.FreeContext(first);
    handler.FreeContext(second);
    EXPECT_TRUE(handler.Sessions().IsEmpty());
}

}  // namespace
