/* The public headers are valid C: this file is compiled as C11 with every
 * warning an error; the layout checks inside the headers run here too. */
#include "pop3handler.h"
#include "pop3handler_trace.h"
#include "trace_session.h"

/* A host written in C sees the same record sizes as the plug-in. */
_Static_assert(sizeof(ConnectionInfo) == 48, "ConnectionInfo");
_Static_assert(sizeof(HostServiceTable) == 15 * 8, "HostServiceTable");

int kyph_header_check_c(void) {
    ScanRequest request = {0};
    KyphGuid guid = KYPH_TRACE_GUID_POP3_SESSION;
    return (int)(request.kind + guid.data2 - guid.data2);
}
