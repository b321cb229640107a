// What the line classifier and the spool report through tracing: the
// classifier one information event per call that finds a code, the spool the
// course of a message at information level and every read-back block and
// failure at error level.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "classifiers/line_parser.h"
#include "classifiers/line_parser_events.h"
#include "spool/spool_events.h"
#include "tests/spool/spool_fixture.h"
#include "tests/trace/trace_recorder.h"
#include "trace/provider.h"

namespace {

using kyph_test::TraceEvent;
using kyph_test::TraceRecorder;
using trace::SpoolEvent;

constexpr KyphGuid kClassifierGuid = KYPH_TRACE_GUID_LINE_CLASSIFIER;
constexpr KyphGuid kSpoolGuid = KYPH_TRACE_GUID_MESSAGE_SPOOL;

template <class T>
std::string Bytes(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Text(const std::string& text) { return std::string(text.c_str(), text.size() + 1); }

std::vector<uint16_t> Numbers(const std::vector<TraceEvent>& events) {
    std::vector<uint16_t> numbers;
    for (const TraceEvent& event : events) numbers.push_back(event.number);
    return numbers;
}

template <class... E>
std::vector<uint16_t> Numbers(E... events) {
    return {static_cast<uint16_t>(events)...};
}

class SpoolTrace : public spool_test::SpoolTest {
protected:
    void SetUp() override { trace::RegisterProvider(); }
    void TearDown() override { trace::UnregisterProvider(); }
};

TEST_F(SpoolTrace, ClassifierReportsEachCallThatFindsACode) {
    TraceRecorder session(KYPH_TRACE_LEVEL_INFORMATION, KYPH_TRACE_FLAG_POP3);
    ASSERT_NE(session.Logger(), 0u);
    CPop3Command parser;
    int32_t code = 0;
    parser.ParseChunk("CAPA\r\n", 6, code);
    parser.ParseChunk("RE", 2, code);
    parser.ParseChunk("TR 1\r\n", 6, code);
    const std::vector<TraceEvent> events = session.EventsOf(kClassifierGuid);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, static_cast<uint16_t>(trace::LineClassifierEvent::Classified));
    EXPECT_EQ(events[0].arguments, (std::vector<std::string>{Bytes<int32_t>(6), Bytes<int32_t>(1), Bytes<int32_t>(6)}));

    TraceRecorder quiet(KYPH_TRACE_LEVEL_WARNING, KYPH_TRACE_FLAG_POP3);
    parser.ParseChunk("RETR 1\r\n", 8, code);
    EXPECT_TRUE(quiet.EventsOf(kClassifierGuid).empty());
}

TEST_F(SpoolTrace, CourseOfAMessage) {
    TraceRecorder session(KYPH_TRACE_LEVEL_INFORMATION, KYPH_TRACE_FLAG_POP3);
    ASSERT_NE(session.Logger(), 0u);
    ASSERT_EQ(Create(2), 0);
    const std::string path = spool.SpoolPath();
    ASSERT_TRUE(Append(".a\r\n..b\r\n.\r\nX"));
    EXPECT_EQ(ReadAll(), "..a\r\n..b\r\n");
    spool.Discard();

    const std::vector<TraceEvent> events = session.EventsOf(kSpoolGuid);
    EXPECT_EQ(Numbers(events), Numbers(SpoolEvent::Created, SpoolEvent::EndOfMessage, SpoolEvent::BlockRead,
                                       SpoolEvent::ReadBackEnded, SpoolEvent::Discarded));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].arguments, (std::vector<std::string>{Text(path), Bytes<int32_t>(2)}));
    EXPECT_EQ(events[1].arguments, (std::vector<std::string>{Bytes<uint64_t>(13), Bytes<uint64_t>(8)}));
    EXPECT_EQ(events[2].arguments,
              (std::vector<std::string>{Bytes<int32_t>(4096), Bytes<int32_t>(3072), Bytes<int32_t>(8)}));
    EXPECT_EQ(events[3].arguments, std::vector<std::string>{Bytes<int32_t>(10)});
    EXPECT_EQ(events[4].arguments, std::vector<std::string>{Text(path)});
}

TEST_F(SpoolTrace, FailuresAtErrorLevel) {
    TraceRecorder session(KYPH_TRACE_LEVEL_ERROR, KYPH_TRACE_FLAG_POP3);
    ASSERT_NE(session.Logger(), 0u);
    const std::string missing = (std::filesystem::path(folder.Path()) / "file" / "x").string();
    spool_test::WriteFile((std::filesystem::path(folder.Path()) / "file").string(), "");
    EXPECT_EQ(spool.Create(missing.c_str(), 0, &host.table, host.identity.id), -1);
    ASSERT_EQ(Create(0), 0);
    ASSERT_TRUE(Append(".\r\n"));
    std::filesystem::remove(spool.SpoolPath());
    std::vector<char> out(CMailMessage::kReadBackMax);
    bool last = false;
    EXPECT_EQ(spool.ReadBack(out.data(), last), CMailMessage::kNotOpened);

    const std::vector<TraceEvent> events = session.EventsOf(kSpoolGuid);
    EXPECT_EQ(Numbers(events), Numbers(SpoolEvent::TempFileFailed, SpoolEvent::ReadOpenFailed));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].arguments.at(0), Text(missing));
    EXPECT_EQ(events[1].arguments.at(0), Text(spool.SpoolPath()));
}

}  // namespace
