// Message numbers of the two handler components, from 10 without gaps.
#pragma once

#include <cstdint>

namespace trace {

// The protocol handler base: Init, Exit, the default hooks and the filter fetch.
enum class ProtocolHandlerEvent : uint16_t {
    InitStored = 10,          // info: handler id, name
    InitServices,             // info: service table address
    InitHookFailed,           // error: hook result
    ExitWaited,               // info: (none) the registry is empty
    ExitHookFailed,           // error: hook result
    DisconnectAllBegin,       // info: (base DisconnectAll)
    DisconnectAllEnd,         // info: (base DisconnectAll)
    FetchCalled,              // info: buffer address
    FetchNullBuffer,          // error
    FetchNoServices,          // error
    FetchAllocFailed,         // error: size, handler id
    FetchSecondRequestFailed, // error: handler id, answer
    FetchFirstRequestFailed,  // error: handler id, answer
    FetchShortBlock,          // error: size, handler id (a block too short to hold the header)
    FetchSucceeded,           // info: size
    FetchResult,              // info: result
};

// The POP3 handler: the operations behind the exports and the support check.
enum class Pop3HandlerEvent : uint16_t {
    CreateCtxNoMemory = 10,   // error
    CreateCtxRegistered,      // info: session
    FreeContext,              // info: session, entries removed
    DisconnectSession,        // warning: session, state before
    DisconnectAllDone,        // info: sessions marked
    ScanDataNullSession,      // error: kind
    ScanDataClient,           // info: session, length
    ScanDataServer,           // info: session, length
    ScanDataPending,          // info: session, delivering
    ScanDataBadKind,          // error: session, kind
    IsSupportedArguments,     // info: value, arg3, arg4
    IsSupportedAnswer,        // verbose: answer
};

}  // namespace trace
