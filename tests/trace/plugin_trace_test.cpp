// The real plug-in's provider: registered when the library loads, unregistered
// when it unloads, with the handler's events reaching a session on the way.
#include <gtest/gtest.h>

#include <vector>

#include "platform/library.h"
#include "plugin/handler_events.h"
#include "pop3handler.h"
#include "tests/support/fake_host.h"
#include "tests/trace/trace_recorder.h"
#include "trace/library_entry_events.h"

namespace {

using kyph_test::TraceEvent;
using kyph_test::TraceRecorder;

constexpr KyphGuid kLibraryEntry = KYPH_TRACE_GUID_LIBRARY_ENTRY;
constexpr KyphGuid kProtocolHandler = KYPH_TRACE_GUID_PROTOCOL_HANDLER;
constexpr uint16_t kAttach = static_cast<uint16_t>(trace::LibraryEntryEvent::ProcessAttach);
constexpr uint16_t kDetach = static_cast<uint16_t>(trace::LibraryEntryEvent::ProcessDetach);

std::vector<uint16_t> Numbers(const std::vector<TraceEvent>& events) {
    std::vector<uint16_t> numbers;
    for (const TraceEvent& event : events) numbers.push_back(event.number);
    return numbers;
}

TEST(PluginTraceTest, LoadInitAndUnloadReachRunningSession) {
    TraceRecorder session(KYPH_TRACE_LEVEL_VERBOSE, KYPH_TRACE_FLAG_HANDLER | KYPH_TRACE_FLAG_POP3);
    ASSERT_NE(session.Logger(), 0u);
    platform::Library library;
    ASSERT_TRUE(library.OpenBesideExecutable(platform::Library::PluginFileName())) << library.Error();
    EXPECT_EQ(Numbers(session.EventsOf(kLibraryEntry)), std::vector<uint16_t>{kAttach});

    auto init = reinterpret_cast<KyphInitFn>(library.Symbol("KyphInit"));
    auto exit = reinterpret_cast<KyphExitFn>(library.Symbol("KyphExit"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(exit, nullptr);
    kyph_test::FakeHost host;
    EXPECT_EQ(init(&host.table, &host.identity), 0);
    const std::vector<TraceEvent> handler = session.EventsOf(kProtocolHandler);
    ASSERT_GE(handler.size(), 2u);
    EXPECT_EQ(handler[0].number, static_cast<uint16_t>(trace::ProtocolHandlerEvent::InitStored));
    EXPECT_EQ(handler[1].number, static_cast<uint16_t>(trace::ProtocolHandlerEvent::InitServices));
    for (const TraceEvent& event : session.Events()) {
        EXPECT_EQ(event.messageFlags, 43u);
        EXPECT_EQ(event.logger, session.Logger());
    }
    EXPECT_EQ(exit(), 0);

    library.Close();
    const std::vector<TraceEvent> events = session.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().guid, kLibraryEntry);
    EXPECT_EQ(events.back().number, kDetach) << "the detach event is the last";
    // The unloaded provider is gone from the service: stopping calls no callback into it.
    EXPECT_TRUE(session.Stop());
}

TEST(PluginTraceTest, SessionStartedAfterLoadGetsOnlyItsFlags) {
    platform::Library library;
    ASSERT_TRUE(library.OpenBesideExecutable(platform::Library::PluginFileName())) << library.Error();
    auto init = reinterpret_cast<KyphInitFn>(library.Symbol("KyphInit"));
    auto disconnectAll = reinterpret_cast<KyphDisconnectAllSessionsFn>(library.Symbol("KyphDisconnectAllSessions"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(disconnectAll, nullptr);
    kyph_test::FakeHost host;
    {
        TraceRecorder session(KYPH_TRACE_LEVEL_INFORMATION, KYPH_TRACE_FLAG_HANDLER);
        ASSERT_NE(session.Logger(), 0u);
        EXPECT_EQ(init(&host.table, &host.identity), 0);
        EXPECT_EQ(disconnectAll(), 0);  // the POP3 handler's events: another flag
        const std::vector<TraceEvent> events = session.Events();
        EXPECT_FALSE(events.empty());
        for (const TraceEvent& event : events) EXPECT_EQ(event.guid, kProtocolHandler);
    }
    // Disabled again: a later session at error level sees nothing of a successful init.
    TraceRecorder quiet(KYPH_TRACE_LEVEL_ERROR, KYPH_TRACE_FLAG_HANDLER | KYPH_TRACE_FLAG_POP3);
    EXPECT_EQ(init(&host.table, &host.identity), 0);
    EXPECT_TRUE(quiet.Events().empty());
}

}  // namespace
