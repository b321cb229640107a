// pop3-proxy-manual: writes the manual page pop3-proxy(8) in groff's man format to
// standard output. Its options come from the settings table (Settings()), so every flag
// and file key is in it with its default and whether a reload changes it; the other
// sections are written here. Run by the build; not installed.
#include <cstdio>
#include <string>
#include <string_view>

#include "host/config.h"

namespace {

using namespace host;

// Text as groff must see it: backslashes escaped, minus signs as \-, and no line that
// starts with a control character.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    std::string safe;
    bool lineStart = true;
    for (const char c : out) {
        if (lineStart && (c == '.' || c == '\'')) safe += "\\&";
        safe += c;
        lineStart = c == '\n';
    }
    return safe;
}

std::string Bold(std::string_view text) { return "\\fB" + Escape(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + Escape(text) + "\\fR"; }

std::string ValueName(const Setting& s) {
    if (!s.valueName.empty()) return std::string(s.valueName);
    std::string names;
    for (const std::string_view choice : s.field.choices) names += (names.empty() ? "" : "|") + std::string(choice);
    return names;
}

// The default as --help shows it, in words where the table has them.
std::string DefaultOf(const Setting& s) {
    if (!s.defaultText.empty()) return std::string(s.defaultText);
    const Config defaults;
    const std::string shown = s.field.show(defaults);
    if (!shown.empty()) return shown;
    return s.field.type == SettingType::Flag ? "off" : "none";
}

// "scanner.backend" is the key backend in the [scanner] table.
std::string FileKey(const Setting& s) {
    const size_t dot = s.key.find('.');
    std::string text = Bold(s.key);
    if (dot != std::string_view::npos) {
        const std::string table = "[" + std::string(s.key.substr(0, dot)) + "]";
        text = Bold(s.key.substr(dot + 1)) + " in the " + Bold(table) + " table (" + Bold(s.key) + ")";
    }
    if (!s.alias.empty()) text += ", or " + Bold(s.alias);
    return text;
}

void Options(std::string& page) {
    page +=
        ".SH OPTIONS\n"
        "Every setting is a flag and a key of the configuration file; a flag overrides the file.\n"
        "A setting marked \\(lqreload: yes\\(rq takes its new value on SIGHUP; one marked\n"
        "\\(lqreload: no, restart\\(rq keeps its running value until the proxy is restarted.\n";
    page +=
        ".TP\n" + Bold("--config") + " " + Italic("FILE") +
        "\nThe TOML configuration file; the flags override it. Packaged: " + Italic("/etc/pop3-proxy/pop3-proxy.toml") +
        ".\n";
    page += ".TP\n" + Bold("-t") + ", " + Bold("--check-config") +
            "\nCheck the configuration (the file and the flags) as a start would: every value, the TLS\n"
            "certificate and key and whether they belong together, the spool and quarantine folders and\n"
            "their owners (a missing one passes when it can be made), the plug-in, the scanner (clamd must\n"
            "answer PING, a command must be found) and the descriptor limit. Nothing is bound, created or\n"
            "given up. Prints " +
            Bold("configuration OK") + ", or every problem with its fix; see EXIT STATUS.\n";
    page += ".TP\n" + Bold("--version") + "\nPrint the version of the proxy and of the plug-in, and exit.\n";
    page += ".TP\n" + Bold("-h") + ", " + Bold("--help") + "\nList every flag and file key, and exit.\n";
    for (const Setting& s : Settings()) {
        page += ".TP\n" + Bold(s.flag);
        if (s.field.type != SettingType::Flag) page += " " + Italic(ValueName(s));
        page += "\n" + Escape(s.help) + ".\n.br\n";
        page += "File key: " + FileKey(s) + ".\n.br\n";
        page += "Default: " + Escape(DefaultOf(s)) + ". Reload: " + (s.reloadable ? "yes" : "no, restart") + ".\n";
    }
}

constexpr std::string_view kSections = R"(.SH SIGNALS
.TP
.B SIGHUP
Reload: the configuration file is read again and the flags applied over it. Settings marked
\(lqreload: no, restart\(rq keep their running values (logged as
.BR reload\-ignored ).
A file that does not parse or check leaves the running configuration in force
.RB ( reload\-failed ).
A new TLS certificate serves new connections; one that does not load keeps the old.
Under systemd,
.B systemctl reload pop3\-proxy
runs
.B pop3\-proxy \-\-check\-config
first and signals only when it passes.
.TP
.BR SIGTERM ", " SIGINT
Stop: no new connections; every session is ended politely (the server gets
.BR QUIT ,
a message being delivered is finished), then the proxy exits.
.SH FILES
.TP
.I /etc/pop3\-proxy/pop3\-proxy.toml
The configuration (a conffile: an upgrade keeps your edits).
.TP
.I /usr/lib/pop3\-proxy/libpop3handler.so
The plug-in, found without
.BR \-\-plugin .
.TP
.I /var/spool/pop3\-proxy
The spool folder: messages held while they are scanned, and the notices. Owner-only, the
proxy's user's own; leftover files are removed at start.
.TP
.I /var/lib/pop3\-proxy/quarantine
The originals of infected and withheld messages, owner-only.
.TP
.I /lib/systemd/system/pop3\-proxy.service
The unit: its own user
.BR pop3\-proxy ,
a read-only system,
.BR Type=notify .
.TP
.IR /usr/lib/sysusers.d/pop3\-proxy.conf ", " /usr/lib/tmpfiles.d/pop3\-proxy.conf
The system user and the spool folder.
.SH EXIT STATUS
.TP
.B 0
Stopped after SIGTERM or SIGINT; or
.B \-\-check\-config
found nothing wrong; or
.BR \-\-help ,
.BR \-\-version .
.TP
.B 1
The start failed: a port that cannot be bound, a folder that cannot be made or does not
pass, the plug-in that does not load, a certificate that does not load, a scanner that does
not answer. systemd restarts the unit.
.TP
.B 2
The configuration is wrong: a flag or key unknown or out of range, a file that does not
parse (its line and column are given), settings that do not go together; or
.B \-\-check\-config
found a problem. systemd does not restart the unit
.RB ( RestartPreventExitStatus=2 ).
.SH LOG LINES
One line per event: the event's name, then
.IR key = value
pairs (values with spaces are quoted), at the levels debug, info, notice, warn and error.
.SS Start, reload and stop
.TP
.B start
plugin, upstream, spool, scanner: the proxy is configured and about to listen.
.TP
.B listening on \fIADDR:PORT\fR
tls: one line per listener bound.
.TP
.B metrics
address, path: the /metrics endpoint is bound.
.TP
.B user
user, uid, gid: the proxy became the
.B \-\-user
it was given.
.TP
.B running\-as\-root
reason: no
.B \-\-user
was given to a proxy started as root.
.TP
.B spool\-cleaned
folder, files: files an earlier run left in the spool folder, removed.
.TP
.BR spool\-default ", " spool\-other\-skipped
folder, store, fs, free, worst\-case, reason: where the default spool folder is (in memory
when the worst case fits there, else on disk) and why; the other store's folder, left alone
because it is not the proxy's own.
.TP
.BR start\-failed ", " spool\-failed ", " listen\-failed ", " plugin\-load\-failed
reason: why the proxy does not start.
.TP
.B tls\-failed
side, reason: a certificate, key or CA file that does not load (at start); conn, side,
client or upstream, reason: a handshake that failed.
.TP
.B scanner\-check\-failed
reason: the scanner did not pass its check and
.B scanner_check
is warn.
.TP
.B upstream\-insecure
upstream or conn, reason: the server's certificate is not verified.
.TP
.BR trace\-unavailable ", " plugin\-init
reason; result: the plug-in's trace events cannot be printed; its start-up call did not return 0.
.TP
.BR reload ", " reloaded ", " reload\-ignored ", " reload\-failed
filters, memory_limit_kb, keep_alive_ms; settings, reason: what SIGHUP did.
.TP
.BR tls\-reloaded ", " tls\-reload\-failed
cert; side, reason, kept: the certificate loaded again, or the old one kept.
.TP
.BR shutdown ", " stopped
signal; status: the polite shutdown began; the proxy exits.
.TP
.BR accept\-failed ", " accept\-recovered
reason, action; failed: new connections cannot be accepted (descriptors run out), and again can.
.SS Connections
.TP
.B open
conn, client, program, upstream, scan: a client connection taken on.
.TP
.B close
conn, reason, duration_ms, c2s, s2c: a client connection ended, with the bytes each way.
.TP
.B refused
conn, client, reason, detail, limit: a client turned away (connection limit, per\-ip\-limit,
proxy\-header).
.TP
.B upstream\-failed
conn, side, upstream, reason: the server cannot be resolved or connected to; the client gets
.BR \-ERR .
.TP
.B tls
conn, side, protocol: a TLS handshake done.
.TP
.BR command\-refused ", " starttls ", " retr\-refused
conn, reply; conn, msg: a command the proxy does not pass on.
.TP
.B client\-flood
conn, held, limit: a client sent a line longer than any command (no line end within
limit bytes). A client that pipelines more than the proxy holds is only read more slowly.
.TP
.BR login\-timeout ", " server\-timeout
conn, client or upstream: a client that did not log in, a server that fell silent.
.TP
.B server\-unsolicited
conn, bytes, action: bytes a server sent while no reply was awaited, dropped.
.TP
.B connection\-failed
conn, reason: a connection ended by a fault of the proxy's own.
.TP
.BR call\-failed ", " loop\-failed
reason: a plug-in call thread or an event loop thread met a fault of the proxy's own; the
thread goes on with its next task.
.TP
.B phase
conn, from, to: (debug) a connection moves from one phase to the next.
.TP
.B timeout
conn, phase, deadline, seconds, client, upstream: an opening phase (PROXY header, TLS
handshake, connecting, the server's greeting or STLS dialog) passed its deadline; the
connection is closed.
.TP
.BR drain ", " drain\-timeout
connections, in_progress, timeout_s; cut: a stop began (deliveries under way finish first),
and the connections still busy when the drain timeout ended.
.SS Retrievals and scans
.TP
.B retr
conn, msg, size, scan_ms, verdict, c2s, s2c, keepalive, and delivered, action, quarantine,
top where they apply: one line per retrieved message. Verdicts: clean, infected:NAME,
error:REASON, unscanned:over\-limit, unscanned:scanner\-limit, unscanned:not\-held.
.TP
.B scanner\-limit
reason: at start, the scanner refuses messages as large as the memory limit; such a
message goes by over_limit, unscanned.
.TP
.B quarantine\-pruned
file, reason: a kept original removed to honour quarantine_max_size or quarantine_max_age.
.TP
.BR infected ", " scan\-failed
conn, name or reason, action, quarantine: a scan found a virus or failed; action is notice
(the message replaced), retry\-later (the connection closed before the message ends) or pass.
.TP
.B unscanned
conn, msg, reason, policy: a message delivered although its scan failed
.RB ( on_error " = pass)."
.TP
.BR quarantine\-failed ", " notice\-failed
conn, reason: a withheld message's original cannot be kept, or its notice not written; the
connection is closed so that the client retries later.
.SS The plug-in
.TP
.BR plugin\-error ", " plugin\-abort
handler, code; conn, kind, action, cause: the plug-in reported an error or gave a session up.
.TP
.BR plugin\-session\-failed ", " plugin\-result ", " plugin\-stuck
conn, result, steps: a session that cannot be made, an unknown result, a delivery that no
longer moves.
.TP
.BR plugin\-call ", " trace
conn, kind, bytes; component, msg: (debug) each call into the plug-in; its trace events
.RB ( \-\-trace ).
.TP
.B host\-service\-failed
reason: a service the proxy gives the plug-in failed.
.TP
.BR log\-failed ", " log\-lines\-lost
count: the log destination failed and the lines no destination took.
.SH EXAMPLES
Check the packaged configuration after editing it, then apply it:
.PP
.RS
.nf
pop3\-proxy \-\-check\-config \-\-config /etc/pop3\-proxy/pop3\-proxy.toml
systemctl reload pop3\-proxy
.fi
.RE
.PP
In front of a server, scanning with clamd, keep-alive lines every 10 seconds:
.PP
.RS
.nf
pop3\-proxy \-\-listen 127.0.0.1:1110 \-\-upstream mail.example:110 \e
    \-\-scanner clamd \-\-clamd unix:/run/clamav/clamd.ctl \-\-keep\-alive 10000
.fi
.RE
.PP
POP3 over TLS on port 995 towards clients, STLS towards the server:
.PP
.RS
.nf
pop3\-proxy \-\-listen\-tls 0.0.0.0:995 \-\-tls\-cert /etc/pop3\-proxy/cert.pem \e
    \-\-tls\-key /etc/pop3\-proxy/key.pem \-\-upstream mail.example:110 \-\-upstream\-tls starttls
.fi
.RE
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR clamd (8),
.IR /usr/share/doc/pop3\-proxy/README.md .
)";

}  // namespace

int main() {
    std::string page = ".\\\" Made by pop3-proxy-manual from the settings table: do not edit.\n";
    page += ".TH POP3\\-PROXY 8 \"\" \"pop3\\-proxy " KYPH_PROJECT_VERSION "\" \"System Administration\"\n";
    page += ".SH NAME\npop3\\-proxy \\- POP3 proxy that scans retrieved mail\n";
    page +=
        ".SH SYNOPSIS\n.B pop3\\-proxy\n[\\fB\\-\\-config\\fR \\fIFILE\\fR] [\\fIOPTIONS\\fR]\n.br\n"
        ".B pop3\\-proxy\n\\fB\\-\\-check\\-config\\fR [\\fB\\-\\-config\\fR \\fIFILE\\fR] [\\fIOPTIONS\\fR]\n";
    page += ".SH DESCRIPTION\n" + Bold("pop3-proxy") +
            " stands between POP3 clients and one POP3 server. Its plug-in holds back each\n"
            "retrieved message, the proxy has it scanned (a built-in EICAR finder, a command, or clamd),\n"
            "and the client gets the message, or a notice in place of an infected one. Scanner errors fail\n"
            "closed by default: the connection is closed before the message ends, so the client keeps\n"
            "nothing and retries later.\n";
    Options(page);
    page += kSections;
    std::fputs(page.c_str(), stdout);
    return 0;
}
