// The components that send trace events, each with its own message GUID and flag.
#pragma once

#include "trace/trace.h"

namespace trace {

inline constexpr Component kLineClassifier{KYPH_TRACE_GUID_LINE_CLASSIFIER, kFlagPop3};
inline constexpr Component kMessageSpool{KYPH_TRACE_GUID_MESSAGE_SPOOL, kFlagPop3};
inline constexpr Component kProtocolHandler{KYPH_TRACE_GUID_PROTOCOL_HANDLER, kFlagHandler};
inline constexpr Component kPop3Handler{KYPH_TRACE_GUID_POP3_HANDLER, kFlagPop3};
inline constexpr Component kPop3Session{KYPH_TRACE_GUID_POP3_SESSION, kFlagPop3};
inline constexpr Component kLibraryEntry{KYPH_TRACE_GUID_LIBRARY_ENTRY, kFlagPop3};

}  // namespace trace
