// Log lines: one event per line whatever the values, and life-cycle events at every level.
#include <gtest/gtest.h>

#include "host/log.h"

namespace host {
namespace {

TEST(LogTest, ValuesThatCouldBreakTheLineAreQuoted) {
    const LogLine line = LogLine("close")
                             .Add("conn", 3)
                             .Add("reason", "client closed")
                             .Add("path", "C:\\x")
                             .Add("text", std::string("a\r\nb=\"c\"", 8))
                             .Add("empty", "")
                             .Add("ok", true);
    EXPECT_EQ(line.Text(), "close conn=3 reason=\"client closed\" path=\"C:\\\\x\" text=\"a\\x0D\\x0Ab=\\\"c\\\"\" "
                           "empty=\"\" ok=yes");
}

TEST(LogTest, LifeCycleEventsAreShownAtEveryLevel) {
    std::vector<std::string> lines;
    Logger& logger = Logger::Instance();
    logger.SetSink([&](std::string_view line) { lines.emplace_back(line); });
    logger.SetLevel(LogLevel::Error);
    Log(LogLevel::Info, LogLine("hidden"));
    Log(LogLevel::Notice, LogLine("listening on 127.0.0.1:1110"));
    logger.SetLevel(LogLevel::Info);
    logger.SetSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" notice listening on 127.0.0.1:1110")) << lines[0];
}

}  // namespace
}  // namespace host
