// The client-to-server path: notices RETR and plays the shutdown steps. It
// never changes or sends the client's bytes.
#include "pop3/session.h"
#include "pop3/session_events.h"
#include "trace/components.h"

using trace::Level;
using Event = trace::Pop3SessionEvent;

ScanResult CPop3Session::OnClientData(const char* data, int32_t length) noexcept {
    int32_t code = 0;
    const bool complete = commandClassifier_.ParseChunk(data, length < 0 ? 0 : length, code);
    const SessionState state = State();
    KYPH_TRACE(trace::kPop3Session, Level::Information, Event::ClientChunk, length, state, code,
               complete);

    switch (state) {
    case SessionState::Idle:
        if (code == CPop3Command::kRetr) {
            // The state changes in the chunk that first shows RETR, even one that
            // leaves the line open: the server's reply is then held back.
            SetState(SessionState::AwaitRetrReply);
            delivering_ = false;
            KYPH_TRACE(trace::kPop3Session, Level::Information, Event::RetrNoticed, this);
            return KYPH_FORWARD;
        }
        break;
    case SessionState::Disconnecting:
        return ShutdownStep();
    default:
        break;
    }
    return complete ? KYPH_FORWARD : KYPH_INCOMPLETE;
}
