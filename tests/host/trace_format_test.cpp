// Trace events as log lines.
#include <gtest/gtest.h>

#include "host/trace_format.h"

namespace host {
namespace {

TEST(TraceFormatTest, ComponentsAreNamedByTheirGuids) {
    const KyphGuid session = KYPH_TRACE_GUID_POP3_SESSION;
    const KyphGuid spool = KYPH_TRACE_GUID_MESSAGE_SPOOL;
    const KyphGuid entry = KYPH_TRACE_GUID_LIBRARY_ENTRY;
    EXPECT_EQ(TraceComponentName(session), "pop3-session");
    EXPECT_EQ(TraceComponentName(spool), "message-spool");
    EXPECT_EQ(TraceComponentName(entry), "library-entry");
    const KyphGuid other{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    EXPECT_EQ(TraceComponentName(other), "01020304-0506-0708-090a-0b0c0d0e0f10");
}

TEST(TraceFormatTest, ArgumentsAreDecodedByTheirSize) {
    const int32_t negative = -7;
    const uint64_t address = 0x7ffe12345678ull;
    const char text[] = "RETR 1";
    const char binary[] = {'a', '\r', '\n', 'b', '\0'};  // not text: control bytes
    const unsigned char odd[] = {1, 2, 3};
    EXPECT_EQ(TraceArgumentText(&negative, 4), "-7");
    EXPECT_EQ(TraceArgumentText(&address, 8), "0x7ffe12345678");
    EXPECT_EQ(TraceArgumentText(text, sizeof text), "RETR 1");
    EXPECT_EQ(TraceArgumentText(binary, sizeof binary), "0x610d0a6200");
    EXPECT_EQ(TraceArgumentText(odd, sizeof odd), "0x010203");
    EXPECT_EQ(TraceArgumentText(nullptr, 4), "null");
}

TEST(TraceFormatTest, AnEventIsOneKeyValueLine) {
    const KyphGuid session = KYPH_TRACE_GUID_POP3_SESSION;
    const int32_t state = 2;
    const char path[] = "/tmp/spool file";
    const TraceArgument args[] = {{&state, 4}, {path, sizeof path}};
    EXPECT_EQ(FormatTraceEvent(session, 41, args, 2),
              "trace component=pop3-session msg=41 a1=2 a2=\"/tmp/spool file\"");
}

}  // namespace
}  // namespace host
