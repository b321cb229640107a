/*
 * Turns the command line and an optional TOML file into one checked Config and, on a reload, holds
 * back what only a restart may change. A single table, kSettings, drives this: a row ties a file
 * key to a flag, its limits and help, and carries the functions that store, show and copy its
 * field. A value travels from CLI11's text or a TOML node into a SettingValue, then through Store,
 * which checks range and choices before the row's own function writes the field. The file has to
 * be applied before the flags, which override it, and ValidateConfig comes last because it
 * compares settings with one another. Failures come back as false with a text in `error`, which
 * ParseCommandLine turns into an exit with code 2.
 */
#include "host/config.h"

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>

#include "host/platform/identity.h"
#include "host/platform/syslog.h"
#include "host/spool_folder.h"
#include "host/tls.h"
#include "pop3handler.h"

namespace host {
namespace {

// Reads the whole text as one number, decimal or with a 0x prefix: "0x30" gives 48. A lone "0x" is
// too short for the prefix test, so it is read as decimal, stops at the x and fails. `value` may
// have been written even when the result is false ("12ab" leaves 12 there), so callers use it only
// after true.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars takes a minus sign in base 16 as well, so without this test "0x-5" would be read
    // as -5 by a signed type.
    if (text.empty() || (base == 16 && text[0] == '-')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Both tests are needed: `ec` reports missing digits and overflow of T, while the end pointer
    // catches text left over after a valid number, such as "110x".
    return ec == std::errc() && end == text.data() + text.size();
}

// Both bounds are allowed values. `what` opens the message, so it is the name as the user wrote
// it: a flag, or a file key in quotes.
bool InRange(int64_t value, int64_t low, int64_t high, std::string_view what, std::string& error) {
    if (value >= low && value <= high) return true;
    error = std::string(what) + " must be between " + std::to_string(low) + " and " + std::to_string(high) + ", not " +
            std::to_string(value);
    return false;
}

// Upper bounds of the numeric settings.
// The plug-in's limit is kept in bytes in 32 bits.
constexpr int64_t kMaxMemoryLimitKB = std::numeric_limits<uint32_t>::max() / 1024;
constexpr int64_t kMaxKeepAliveMs = 3600000;  // an hour: beyond it no client still waits
constexpr int64_t kMaxConnections = kMaxConnectionsSetting;
constexpr int64_t kMaxIdleSeconds = 7 * 86400;
// Also the upper bound of the drain time-out, so raising it widens both settings.
constexpr int64_t kMaxScanSeconds = 3600;
constexpr int64_t kMaxQuarantineMB = 1 << 24;  // 16 TiB
// About a hundred years of 365 days.
constexpr int64_t kMaxQuarantineDays = 36500;
// The filter block is asked for at the handler id + KYPH_FILTER_CONFIG_OFFSET, which must
// stay an int32_t.
constexpr int64_t kMinHandlerId = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxHandlerId = std::numeric_limits<int32_t>::max() - KYPH_FILTER_CONFIG_OFFSET;
// An entry's path field holds KYPH_FILTER_PATH_UNITS UTF-16 units, the terminator and the
// leading separator added to a bare file name included; a UTF-8 byte is at most one unit.
constexpr size_t kMaxFilterProgramLength = KYPH_FILTER_PATH_UNITS - 2;

// ---- How rows reach their fields --------------------------------------------

template <auto Member>
using FieldOf = std::remove_cvref_t<decltype(std::declval<Config&>().*Member)>;

// The copy step for a row whose whole state is one member; KeepFixedSettings uses it to put a
// running value back into a newly read Config. A row with more state, such as NumberOrResolved or
// Listeners, needs a copy step of its own.
template <auto Member>
void Keep(const Config& from, Config& to) {
    to.*Member = from.*Member;
}

// Stores the text unchecked and cannot fail, so limits such as a path's length are left to
// ValidateConfig. The lambda assigns and then yields true through the comma operator. Since the
// lambdas capture nothing, the row can be a compile-time constant.
template <auto Member>
constexpr SettingField Text() {
    return {SettingType::Text,
            {},
            [](const SettingValue& v, Config& c, std::string&) { return (c.*Member = v.text), true; },
            [](const Config& c) { return std::string(c.*Member); },
            &Keep<Member>};
}

// Builds the field part of a row for a plain integer. Its apply step checks nothing itself and
// relies on Store having compared the number with the row's low and high.
template <auto Member>
constexpr SettingField Number() {
    return {SettingType::Integer,
            {},
            [](const SettingValue& v, Config& c, std::string&) {
                // The cast narrows silently, so a row's low and high must lie within what the
                // member's type can hold.
                c.*Member = static_cast<FieldOf<Member>>(v.number);
                return true;
            },
            [](const Config& c) { return std::to_string(c.*Member); },
            &Keep<Member>};
}

// A number whose default is resolved at start unless one is given (Given says whether):
// Config{} holds a usable value but shows none, the row's defaultText telling it in words.
template <auto Member, auto Given>
constexpr SettingField NumberOrResolved() {
    return {SettingType::Integer,
            {},
            [](const SettingValue& v, Config& c, std::string&) {
                c.*Member = static_cast<FieldOf<Member>>(v.number);
                // Set even when the number equals the default: what counts is that the user gave
                // one, which stops it from being resolved at start.
                c.*Given = true;
                return true;
            },
            [](const Config& c) { return c.*Given ? std::to_string(c.*Member) : std::string(); },
            [](const Config& from, Config& to) {
                // The number and its flag have to move together. With the flag left behind, a
                // given number would show as empty and count as not given.
                to.*Member = from.*Member;
                to.*Given = from.*Given;
            }};
}

// Names lists the enumeration's values in their order: the n-th name is value n.
template <auto Member, const auto& Names>
constexpr SettingField Choice() {
    // Names serves twice: as the choices Store checks and FileHelp's or ValueName's source of
    // words, and as the map from word to value. With kLogLevelNames, "warn" is found at index 2
    // and stored as the enumeration's value 2.
    return {SettingType::Text, Names,
            [](const SettingValue& v, Config& c, std::string&) {
                for (size_t i = 0; i < std::size(Names); ++i) {
                    if (Names[i] == v.text) {
                        c.*Member = static_cast<FieldOf<Member>>(i);
                        return true;
                    }
                }
                return false;  // the reader checked the choices already
            },
            [](const Config& c) { return std::string(Names[static_cast<size_t>(c.*Member)]); }, &Keep<Member>};
}

// A text read into a structured field by Parse and shown again by Show.
template <auto Member, auto Parse, auto Show>
constexpr SettingField Parsed() {
    // Parse gets the field itself, not a copy, and reports its own error text. Show should give a
    // text that Parse reads back to the same value, because on a reload settings are compared by
    // what Show returns.
    return {SettingType::Text,
            {},
            [](const SettingValue& v, Config& c, std::string& error) { return Parse(v.text, c.*Member, error); },
            [](const Config& c) { return Show(c.*Member); },
            &Keep<Member>};
}

// A switch: the flag alone sets it, the file says true or false.
template <auto Member>
constexpr SettingField Switch() {
    // False shows as an empty text, so the command-line help prints no default for a switch, and
    // FileHelp has to put the word "false" in itself.
    return {SettingType::Flag,
            {},
            [](const SettingValue& v, Config& c, std::string&) { return (c.*Member = v.flag), true; },
            [](const Config& c) { return std::string(c.*Member ? "true" : ""); },
            &Keep<Member>};
}

// Parse receives the complete list of one source and replaces the field, so a list given by flags
// takes the place of the file's list and is not appended to it.
template <auto Member, auto Parse, auto Show>
constexpr SettingField List() {
    return {SettingType::List,
            {},
            [](const SettingValue& v, Config& c, std::string& error) { return Parse(v.list, c.*Member, error); },
            [](const Config& c) { return Show(c.*Member); },
            &Keep<Member>};
}

// Binds the empty-host argument to false, which gives ParseHostPort the signature Parsed expects.
// ":110" is therefore refused for lack of a host.
bool ParseAddress(std::string_view text, HostPort& out, std::string& error) {
    return ParseHostPort(text, false, out, error);
}
std::string ShowAddress(const HostPort& value) { return value.Text(); }

constexpr std::string_view kProxyProtocolSuffix = ",proxy-protocol";

// The plain and the TLS listeners: two rows over one list, each owning the entries of its kind.
template <bool Tls>
bool ApplyListeners(const SettingValue& value, Config& config, std::string& error) {
    // Entries are gathered here first, so one bad address leaves config.listeners as it was.
    std::vector<Listener> taken;
    for (std::string_view text : value.list) {
        Listener listener;
        listener.tls = Tls;
        // "ADDR:PORT,proxy-protocol": a load balancer in front sends a PROXY header first.
        if (text.ends_with(kProxyProtocolSuffix)) {
            text.remove_suffix(kProxyProtocolSuffix.size());
            listener.proxyProtocol = true;
        }
        if (!ParseAddress(text, listener.address, error)) return false;
        taken.push_back(std::move(listener));
    }
    // Only this row's kind is replaced; entries of the other kind, stored by the other row from
    // the same source, must survive. An empty list is accepted and leaves no listener of this
    // kind.
    std::erase_if(config.listeners, [](const Listener& l) { return l.tls == Tls; });
    config.listeners.insert(config.listeners.end(), taken.begin(), taken.end());
    return true;
}
// KeepFixedSettings compares these texts, so whatever distinguishes two listeners has to appear
// here. That is why the proxy-protocol suffix is shown, and why the same addresses in another
// order count as a change.
template <bool Tls>
std::string ShowListeners(const Config& config) {
    std::string text;
    for (const Listener& l : config.listeners) {
        if (l.tls == Tls) {
            text += (text.empty() ? "" : " ") + l.address.Text();
            if (l.proxyProtocol) text += kProxyProtocolSuffix;
        }
    }
    return text;
}
// Copies just the entries of one kind. The two listener rows each carry over their half, and
// together they restore the complete list.
template <bool Tls>
void KeepListeners(const Config& from, Config& to) {
    std::erase_if(to.listeners, [](const Listener& l) { return l.tls == Tls; });
    for (const Listener& l : from.listeners) {
        if (l.tls == Tls) to.listeners.push_back(l);
    }
}
// Deliberately not a template: both listener rows hold the address of this one function, and
// ResetOnce recognises rows that share a field by that address. Two instantiations would be two
// resets, and the second row would wipe what the first had just stored.
void ClearListeners(Config& config) { config.listeners.clear(); }
template <bool Tls>
constexpr SettingField Listeners() {
    return {SettingType::List, {}, &ApplyListeners<Tls>, &ShowListeners<Tls>, &KeepListeners<Tls>, &ClearListeners};
}

// A source gives a row sharing its field with others: the field starts from nothing the
// first time in that source.
using Resets = std::vector<void (*)(Config&)>;
// Empties a shared field before the first row of its group is stored from a source, and does
// nothing for the group's later rows or for rows without a reset. If the file gives listen_tls and
// the command line only --listen, the flag clears the file's TLS listeners too; with both flags
// given, the second one clears nothing.
void ResetOnce(const Setting& s, Resets& done, Config& config) {
    if (s.field.reset == nullptr || std::find(done.begin(), done.end(), s.field.reset) != done.end()) return;
    s.field.reset(config);
    done.push_back(s.field.reset);
}
std::string ShowClamd(const ClamdAddress& value) { return value.Text(); }
// A request that is off shows as empty. Otherwise the text has the form ParseTraceRequest reads:
// level 5 with flags 48 gives "5,0x30". The buffer holds the longest case, 0x with eight digits
// and the terminator, which takes 11 characters.
std::string ShowTrace(const TraceRequest& value) {
    if (!value.enabled) return {};
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%x", static_cast<unsigned>(value.flags));
    return std::to_string(value.level) + "," + flags;
}

// Rules are collected aside and moved to `out` only when all have parsed, so a bad one leaves the
// earlier list in place. No texts at all give an empty list, which EffectiveFilters later turns
// into one default rule.
bool ParseFilters(const std::vector<std::string>& texts, std::vector<FilterRule>& out, std::string& error) {
    std::vector<FilterRule> rules;
    for (const std::string& text : texts) {
        FilterRule rule;
        if (!ParseFilterRule(text, rule, error)) return false;
        rules.push_back(std::move(rule));
    }
    out = std::move(rules);
    return true;
}
// Writes rules in the form ParseFilterRule accepts, separated by spaces: port 110 with program
// fetchmail becomes "110:fetchmail", and a rule without a program is its port alone.
std::string ShowFilters(const std::vector<FilterRule>& rules) {
    std::string text;
    for (const FilterRule& rule : rules) {
        if (!text.empty()) text += " ";
        text += std::to_string(rule.port) + (rule.program.empty() ? "" : ":" + rule.program);
    }
    return text;
}

// Takes any texts as they are; the unused error argument is there because List calls its Parse
// with three arguments.
bool TakeTexts(const std::vector<std::string>& texts, std::vector<std::string>& out, std::string&) {
    out = texts;
    return true;
}
std::string ShowTexts(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& t : texts) text += (text.empty() ? "" : " ") + t;
    return text;
}

// The metrics endpoint: kept as text, checked as an address and written in one form.
bool ParseMetricsAddress(std::string_view text, std::string& out, std::string& error) {
    if (text.empty()) return out.clear(), true;  // "": off, as when never given
    HostPort address;
    if (!ParseHostPort(text, false, address, error)) return false;
    out = address.Text();
    return true;
}
std::string ShowMetricsAddress(const std::string& value) { return value; }

// ---- The table ----------------------------------------------------------------

constexpr std::string_view kBackendNames[] = {"builtin", "command", "clamd"};
// In these arrays the position is the meaning. Inserting or reordering a name without the same
// change to its enumeration would silently give users another policy: "notice" stands at index 1
// and is stored as value 1.
constexpr std::string_view kScanErrorNames[] = {"retry-later", "notice", "pass"};
constexpr std::string_view kTopNames[] = {"scan", "refuse"};
constexpr std::string_view kOverLimitNames[] = {"pass", "retry-later"};
constexpr std::string_view kPipeliningNames[] = {"on", "off"};
constexpr std::string_view kLogLevelNames[] = {"debug", "info", "warn", "error"};
constexpr std::string_view kUpstreamTlsNames[] = {"none", "implicit", "starttls"};
constexpr std::string_view kScannerCheckNames[] = {"fail", "warn"};
constexpr std::string_view kLogOutputNames[] = {"stderr", "syslog"};

#if defined(KYPH_PLUGIN_DIR)
// The neighbouring literals are joined at compile time, so KYPH_PLUGIN_DIR has to be defined as a
// quoted string.
constexpr std::string_view kDefaultPluginText = "the one beside the proxy, else the one in " KYPH_PLUGIN_DIR;
#else
constexpr std::string_view kDefaultPluginText = "the one beside the proxy";
#endif

// The settings table keeps its hand layout: a row's fields in the order a reader looks for them.
// clang-format off
constexpr Setting kSettings[] = {
    {.key = "listen", .flag = "--listen", .valueName = "ADDR:PORT",
     .help = "address and port to listen on for plain POP3 (port 0: any free port); repeatable; "
             "',proxy-protocol' after it: every connection starts with a PROXY header (v1 or v2) "
             "from a load balancer, which gives the client's own address",
     .reloadable = false, .field = Listeners<false>()},
    {.key = "listen_tls", .flag = "--listen-tls", .valueName = "ADDR:PORT",
     .help = "address and port to listen on for POP3 over TLS from the first byte, as on port 995; "
             "needs --tls-cert and --tls-key; repeatable; ',proxy-protocol' as for --listen",
     .defaultText = "none", .example = "[\"0.0.0.0:995\"]", .reloadable = false, .field = Listeners<true>()},
    {.key = "tls_cert", .flag = "--tls-cert", .valueName = "FILE",
     .help = "PEM certificate chain shown to clients, the proxy's own certificate first; with it STLS "
             "is offered on the plain listeners; SIGHUP loads it again for new connections",
     .defaultText = "none", .example = "\"/etc/pop3-proxy/cert.pem\"", .field = Text<&Config::tlsCert>()},
    {.key = "tls_key", .flag = "--tls-key", .valueName = "FILE",
     .help = "PEM private key of --tls-cert, readable by the proxy's user only",
     .defaultText = "none", .example = "\"/etc/pop3-proxy/key.pem\"", .field = Text<&Config::tlsKey>()},
    {.key = "upstream", .flag = "--upstream", .valueName = "HOST:PORT",
     .help = "the POP3 server every client is connected to", .example = "\"mail.example.org:110\"",
     .field = Parsed<&Config::upstream, ParseAddress, ShowAddress>()},
    {.key = "upstream_tls", .flag = "--upstream-tls",
     .help = "TLS towards the server: none, implicit (from the first byte, as on port 995) or starttls "
             "(STLS after the greeting; a server that does not offer it is refused)",
     .field = Choice<&Config::upstreamTls, kUpstreamTlsNames>()},
    {.key = "upstream_ca", .flag = "--upstream-ca", .valueName = "FILE",
     .help = "PEM file of the CA certificates the server's certificate is checked against",
     .defaultText = "the system's CA store", .example = "\"/etc/pop3-proxy/upstream-ca.pem\"",
     .field = Text<&Config::upstreamCa>()},
    {.key = "upstream_name", .flag = "--upstream-name", .valueName = "NAME",
     .help = "the name the server's certificate must carry, also sent as SNI",
     .defaultText = "the host of --upstream", .example = "\"mail.example.org\"",
     .field = Text<&Config::upstreamName>()},
    {.key = "upstream_insecure", .flag = "--upstream-insecure",
     .help = "do not verify the server's certificate (logged as a warning at start and per connection)",
     .field = Switch<&Config::upstreamInsecure>()},
    {.key = "plugin", .flag = "--plugin", .valueName = "PATH", .help = "the plug-in library",
     .defaultText = kDefaultPluginText, .example = "\"/path/libpop3handler.so\"",
     .reloadable = false, .field = Text<&Config::pluginPath>()},
    {.key = "spool", .flag = "--spool", .valueName = "DIR",
     .help = "folder for spool files and notices: a real folder (not a symlink) owned by the proxy's "
             "user and not writable by others, created owner-only",
     .defaultText = "the instance's own: $XDG_RUNTIME_DIR/pop3-proxy/INSTANCE, as root /run/pop3-proxy/INSTANCE, "
                    "else TMPDIR/pop3-proxy-UID/INSTANCE; locked, cleaned at start",
     .example = "\"/var/spool/pop3-proxy\"", .reloadable = false, .folder = true, .resolvedAtStart = true,
     .field = Text<&Config::spoolFolder>()},
    {.key = "instance", .flag = "--instance", .valueName = "NAME",
     .help = "names this proxy's default spool folder (letters, digits, '.', '-', '_'), so that "
             "instances of one user each have their own",
     .defaultText = "the first listener as HOST-PORT, e.g. 127.0.0.1-1110", .example = "\"pop3-a\"",
     .reloadable = false, .field = Text<&Config::instance>()},
    {.key = "quarantine", .flag = "--quarantine", .valueName = "DIR|none",
     .help = "folder where the originals of infected and withheld messages are kept, owner-only, "
             "under the same rules as the spool folder; none keeps no originals",
     .defaultText = "$XDG_STATE_HOME/pop3-proxy/quarantine, under systemd $STATE_DIRECTORY/quarantine, "
                    "as root /var/lib/pop3-proxy/quarantine, else ~/.local/state/pop3-proxy/quarantine",
     .example = "\"/var/lib/pop3-proxy/quarantine\"", .reloadable = false, .folder = true,
     .resolvedAtStart = true, .field = Text<&Config::quarantineFolder>()},
    {.key = "quarantine_max_size_mb", .flag = "--quarantine-max-size", .valueName = "MB",
     .help = "the quarantine holds at most this much: the oldest originals are removed first to make "
             "room (logged); an original larger than this is not kept; 0: no limit",
     .low = 0, .high = kMaxQuarantineMB, .field = Number<&Config::quarantineMaxSizeMB>()},
    {.key = "quarantine_max_age_days", .flag = "--quarantine-max-age", .valueName = "DAYS",
     .help = "kept originals older than this are removed (logged; at start, as others are kept, and "
             "hourly while mail is scanned); 0: no limit",
     .low = 0, .high = kMaxQuarantineDays, .field = Number<&Config::quarantineMaxAgeDays>()},
    {.key = "memory_limit_kb", .flag = "--memory-limit", .valueName = "KB",
     .help = "a message larger than this is not scanned (see --over-limit)", .low = 1,
     .high = kMaxMemoryLimitKB, .field = Number<&Config::memoryLimitKB>()},
    {.key = "keep_alive_ms", .flag = "--keep-alive", .valueName = "MS",
     .help = "interval of keep-alive lines while a message is held; 0: none", .low = 0,
     .high = kMaxKeepAliveMs, .field = Number<&Config::keepAliveMs>()},
    {.key = "filters", .flag = "--filter", .valueName = "PORT[:PROGRAM]",
     .help = "connections the plug-in takes: listening port (0: any) and optionally the client "
             "program's file name, ASCII case ignored; repeatable",
     .defaultText = "0, every connection", .example = "[\"0\", \"110:fetchmail\"]",
     .field = List<&Config::filters, ParseFilters, ShowFilters>()},
    {.key = "scanner.backend", .flag = "--scanner",
     .help = "scanner backend: builtin (finds the EICAR test string), command, clamd",
     .field = Choice<&Config::scanner, kBackendNames>()},
    {.key = "scanner.command", .flag = "--scanner-command", .valueName = "PROG",
     .help = "program run on each message file: exit 0 clean, 1 infected, other an error",
     .example = "\"/usr/bin/clamscan\"", .field = Text<&Config::scannerCommand>()},
    {.key = "scanner.args", .flag = "--scanner-arg", .valueName = "ARG",
     .help = "argument of the scanner program, repeatable; '{}' stands for the file, else it goes "
             "last (write --scanner-arg=-x for arguments that begin with '-')",
     .example = "[\"--no-summary\", \"{}\"]",
     .field = List<&Config::scannerArgs, TakeTexts, ShowTexts>()},
    {.key = "scanner.clamd", .flag = "--clamd", .valueName = "unix:/path|tcp:HOST:PORT",
     .help = "clamd socket", .field = Parsed<&Config::clamd, ParseClamdAddress, ShowClamd>()},
    {.key = "scanner.timeout", .flag = "--scan-timeout", .valueName = "SECONDS",
     .help = "time-out of one scan", .low = 1, .high = kMaxScanSeconds,
     .field = Number<&Config::scanTimeoutSeconds>()},
    {.key = "scanner_check", .flag = "--scanner-check",
     .help = "the scanner is tried at start (clamd must answer PING within --scan-timeout, a command "
             "must be found and executable): fail stops the start, warn logs a warning and goes on",
     .reloadable = false, .field = Choice<&Config::scannerCheck, kScannerCheckNames>()},
    {.key = "scanner_as_root", .flag = "--scanner-as-root",
     .help = "let a scanner command run as root; without it a proxy still root after start-up "
             "refuses a command scanner (give --user)", .reloadable = false,
     .field = Switch<&Config::scannerAsRoot>()},
    {.key = "scanner.on_error", .alias = "on_scan_error", .flag = "--on-scan-error",
     .help = "when a scan fails: retry-later closes the client's connection before the message "
             "ends, so the client keeps nothing and deletes nothing and the mail stays on the "
             "server; notice withholds it behind a notice, the original kept in the quarantine "
             "(not with --quarantine none); pass delivers it unscanned and logs it",
     .field = Choice<&Config::onScanError, kScanErrorNames>()},
    {.key = "top", .flag = "--top",
     .help = "TOP with body lines: scan (served from a scanned copy, retrieved with RETR) or "
             "refuse (-ERR); TOP n 0 passes as it is",
     .field = Choice<&Config::top, kTopNames>()},
    {.key = "over_limit", .flag = "--over-limit",
     .help = "a message over the memory limit: pass (delivered unscanned and logged) or "
             "retry-later (never delivered: the connection is closed before it ends)",
     .field = Choice<&Config::overLimit, kOverLimitNames>()},
    {.key = "pipelining", .flag = "--pipelining",
     .help = "on: PIPELINING is offered as the server offers it, and a client's pipelined commands "
             "go to the server as they come, each RETR still scanned; off: taken out of CAPA, one "
             "command at a time",
     .field = Choice<&Config::pipelining, kPipeliningNames>()},
    {.key = "max_connections", .flag = "--max-connections", .valueName = "N",
     .help = "connections served at once; more are refused",
     .defaultText = "from the descriptor limit as raised at start: 3 descriptors a connection, after "
                    "the scans' and the proxy's own (1568); 4096 where there is no limit",
     .example = "1000", .low = 1, .high = kMaxConnections, .field = NumberOrResolved<&Config::maxConnections, &Config::maxConnectionsGiven>()},
    {.key = "max_connections_per_ip", .flag = "--max-connections-per-ip", .valueName = "N",
     .help = "connections from one client address at once (behind a load balancer, the address "
             "its PROXY header gives); more are refused", .low = 1, .high = kMaxConnections,
     .field = Number<&Config::maxConnectionsPerIp>()},
    {.key = "idle_timeout", .flag = "--idle-timeout", .valueName = "SECONDS",
     .help = "a client that sends nothing for this long while no reply is awaited is closed",
     .low = 1, .high = kMaxIdleSeconds, .field = Number<&Config::idleTimeoutSeconds>()},
    {.key = "login_timeout", .flag = "--login-timeout", .valueName = "SECONDS",
     .help = "a client that has not logged in this long after connecting is closed", .low = 1,
     .high = kMaxIdleSeconds, .field = Number<&Config::loginTimeoutSeconds>()},
    {.key = "server_timeout", .flag = "--server-timeout", .valueName = "SECONDS",
     .help = "a server that sends nothing for this long while a reply or a message is awaited "
             "closes both sides (the client gets no terminator, so it keeps nothing); keep-alive "
             "lines to the client do not count", .low = 1, .high = kMaxIdleSeconds,
     .field = Number<&Config::serverTimeoutSeconds>()},
    {.key = "drain_timeout", .flag = "--drain-timeout", .valueName = "SECONDS",
     .help = "on SIGTERM or SIGINT, how long replies and messages already under way get to reach "
             "their clients whole before what is left is cut (idle sessions end politely at once)",
     .low = 1, .high = kMaxScanSeconds, .field = Number<&Config::drainTimeoutSeconds>()},
    {.key = "log_level", .flag = "--log-level", .help = "the least level of the lines logged",
     .field = Choice<&Config::logLevel, kLogLevelNames>()},
    {.key = "log_file", .flag = "--log-file", .valueName = "PATH",
     .help = "append the log here instead of standard error", .example = "\"/var/log/pop3-proxy.log\"",
     .reloadable = false, .field = Text<&Config::logFile>()},
    {.key = "log", .flag = "--log",
     .help = "where the log goes without --log-file: stderr, or syslog (the daemon facility; the "
             "levels as its severities); a destination that fails falls back to the other and lost "
             "lines are counted", .reloadable = false, .field = Choice<&Config::logOutput, kLogOutputNames>()},
    {.key = "metrics", .flag = "--metrics", .valueName = "ADDR:PORT",
     .help = "serve counters in the Prometheus text format at http://ADDR:PORT/metrics; it has no "
             "authentication, so bind it where only the scraper reaches (e.g. 127.0.0.1)",
     .defaultText = "off", .example = "\"127.0.0.1:9110\"", .reloadable = false,
     .field = Parsed<&Config::metricsListen, ParseMetricsAddress, ShowMetricsAddress>()},
    {.key = "trace", .flag = "--trace", .valueName = "LEVEL,FLAGS",
     .help = "print the plug-in's trace events (Linux): level 2 error to 5 verbose, flags 0x10 "
             "handler base, 0x20 the rest",
     .example = "\"5,0x30\"", .reloadable = false,
     .field = Parsed<&Config::trace, ParseTraceRequest, ShowTrace>()},
    {.key = "user", .flag = "--user", .valueName = "NAME",
     .help = "user to run as once the listeners are bound and the log is open (started as root); the "
             "spool and quarantine folders must be that user's (missing ones are made for it)",
     .defaultText = "stay as started", .example = "\"pop3-proxy\"", .reloadable = false,
     .field = Text<&Config::user>()},
    {.key = "group", .flag = "--group", .valueName = "NAME",
     .help = "group to run as with --user", .defaultText = "the user's own group",
     .example = "\"pop3-proxy\"", .reloadable = false, .field = Text<&Config::group>()},
    {.key = "handler_id", .flag = "--handler-id", .valueName = "N", .help = "the plug-in's handler id",
     .low = kMinHandlerId, .high = kMaxHandlerId, .reloadable = false,
     .field = Number<&Config::handlerId>()},
    {.key = "handler_name", .flag = "--handler-name", .valueName = "NAME",
     .help = "the plug-in's handler name", .reloadable = false, .field = Text<&Config::handlerName>()},
};
// clang-format on

// The file's tables: the part of a key before its dot.
std::string_view SectionOf(std::string_view key) {
    // "scanner.timeout" gives "scanner", and a key without a dot gives an empty view, which
    // callers take to mean the top level.
    const size_t dot = key.find('.');
    return dot == std::string_view::npos ? std::string_view() : key.substr(0, dot);
}

// `last` goes before the final choice and a comma before the others: with " or " the result reads
// "none, implicit or starttls". A single choice gets no separator.
std::string JoinChoices(std::span<const std::string_view> choices, std::string_view last) {
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) text += i + 1 == choices.size() ? last : std::string_view(", ");
        text += choices[i];
    }
    return text;
}

// What the help shows after a flag. A row without a value name of its own shows its choices
// instead, such as "on|off".
std::string ValueName(const Setting& s) {
    if (!s.valueName.empty()) return std::string(s.valueName);
    std::string text;
    for (const std::string_view c : s.field.choices) text += (text.empty() ? "" : "|") + std::string(c);
    return text;
}

// Checks a value against the row's range or choices, then stores it. `name` is how the
// user wrote the setting: a flag, or a file key in quotes.
bool Store(const Setting& s, const std::string& name, const SettingValue& value, Config& config, std::string& error) {
    // This has to come before apply, which casts the number to the member's type: afterwards an
    // oversized number could look like a valid small one.
    if (s.field.type == SettingType::Integer && !InRange(value.number, s.low, s.high, name, error)) {
        return false;
    }
    // A row with no choices accepts any text here. For the others this is the test that produces
    // the message, as Choice itself returns false without one.
    if (!s.field.choices.empty() &&
        std::find(s.field.choices.begin(), s.field.choices.end(), value.text) == s.field.choices.end()) {
        error = name + " must be " + JoinChoices(s.field.choices, " or ") + ", not '" + value.text + "'";
        return false;
    }
    return s.field.apply(value, config, error);
}

// A flag's value(s) as CLI11 collected them.
bool StoreFlag(const Setting& s, const std::string& text, const std::vector<std::string>& list, bool flag,
               Config& config, std::string& error) {
    // The flag's spelling becomes the name in error messages, whereas StoreNode uses the quoted
    // file key, so the user is pointed to the place where the value was written.
    const std::string name(s.flag);
    SettingValue value;
    // Only the argument that fits the row's type is read; the others hold whatever CLI11 left
    // untouched for this row.
    switch (s.field.type) {
        case SettingType::Integer:
            // Integers arrive as text and are parsed here, not by CLI11, so flags also take the 0x
            // form.
            if (!ParseNumber(text, value.number)) {
                error = name + " must be an integer, not '" + text + "'";
                return false;
            }
            break;
        case SettingType::Text: value.text = text; break;
        case SettingType::List: value.list = list; break;
        case SettingType::Flag: value.flag = flag; break;
    }
    return Store(s, name, value, config, error);
}

bool StoreNode(const Setting& s, std::string_view key, const toml::node& node, Config& config, std::string& error) {
    const std::string name = "'" + std::string(key) + "'";
    SettingValue value;
    // A case that finds the right node type breaks out and goes on to Store; one that does not
    // sets the error and returns. Types are not converted, so an integer written in quotes is
    // refused.
    switch (s.field.type) {
        case SettingType::Integer:
            if (const auto* i = node.as_integer()) {
                value.number = i->get();
                break;
            }
            error = name + " must be an integer";
            return false;
        case SettingType::Text:
            if (const auto* t = node.as_string()) {
                value.text = t->get();
                break;
            }
            error = name + " must be a string";
            return false;
        case SettingType::Flag:
            if (const auto* b = node.as_boolean()) {
                value.flag = b->get();
                break;
            }
            error = name + " must be true or false";
            return false;
        case SettingType::List: {
            if (const auto* t = node.as_string()) {  // a list of one
                value.list.push_back(t->get());
                break;
            }
            const auto* array = node.as_array();
            // Goes false for a node that is no array and at the first element that is no string,
            // which also ends the loop. An empty array stays true and stores an empty list, which
            // differs from leaving the key out.
            bool strings = array != nullptr;
            for (size_t i = 0; strings && i < array->size(); ++i) {
                const auto* t = array->get(i)->as_string();
                strings = t != nullptr;
                if (strings) value.list.push_back(t->get());
            }
            if (strings) break;
            error = name + " must be a string or an array of strings";
            return false;
        }
    }
    return Store(s, name, value, config, error);
}

// The file: top-level keys, and tables ([scanner]) whose keys are "table.key" in the rows.
class FileReader {
public:
    // One reader serves one file: seen_ and resets_ describe a single source, and a reader used
    // again would report the second file's keys as given twice.
    explicit FileReader(Config& config) : config_(config), seen_(std::size(kSettings)) {}

    // Stores values as it meets them and stops at the first error, so after a failure the Config
    // may already hold some of the file's values.
    bool Read(const toml::table& top, std::string& error) {
        for (const auto& [k, node] : top) {
            const std::string key(k.str());
            // A name that is no section goes to ReadKey even when its node is a table, so a
            // misspelt [scaner] is reported as an unknown setting and not skipped.
            if (!IsSection(key)) {
                if (!ReadKey(key, node, error)) return false;
                continue;
            }
            const toml::table* table = node.as_table();
            // A name used as a section must be a table: scanner = "clamd" at the top level ends
            // here.
            if (table == nullptr) {
                error = "'" + key + "' must be a table";
                return false;
            }
            for (const auto& [sub, subnode] : *table) {
                // The table name is put back in front, so timeout under [scanner] is looked up as
                // "scanner.timeout".
                if (!ReadKey(key + "." + std::string(sub.str()), subnode, error)) return false;
            }
        }
        return true;
    }

private:
    // Sections are derived from the rows' dotted keys, so a new table in the file needs only a row
    // that uses it.
    static bool IsSection(std::string_view key) {
        return std::any_of(std::begin(kSettings), std::end(kSettings),
                           [key](const Setting& s) { return SectionOf(s.key) == key; });
    }

    // Finds the row by key or alias and stores the node into it. A key that matches no row is an
    // error, so a typing mistake cannot leave a setting at its default unnoticed.
    bool ReadKey(const std::string& key, const toml::node& node, std::string& error) {
        for (size_t i = 0; i < std::size(kSettings); ++i) {
            const Setting& s = kSettings[i];
            // The empty-alias test keeps rows without an alias from matching an empty key.
            if (s.key != key && (s.alias.empty() || s.alias != key)) continue;
            // TOML itself refuses the same key twice in a table, but it cannot know that
            // on_scan_error and scanner.on_error share a row. Without this check, whichever came
            // later would win.
            if (!seen_[i].empty()) {  // a key and its alias
                error = "'" + seen_[i] + "' and '" + key + "' are the same setting; give it once";
                return false;
            }
            seen_[i] = key;
            // The reset has to precede the store, or it would wipe the value just written.
            ResetOnce(s, resets_, config_);
            return StoreNode(s, key, node, config_, error);
        }
        error = "unknown setting '" + key + "'";
        return false;
    }

    Config& config_;
    std::vector<std::string> seen_;  // per row: the key it was given by, or empty
    // Resets already done for this file, so that listen and listen_tls do not clear each other's
    // entries.
    Resets resets_;
};

// Builds the help text from the same rows the reader uses, so keys, flags and defaults shown there
// follow the table. Only the closing notes are written by hand.
std::string FileHelp() {
    std::string text = "Configuration file (TOML): every key is optional and the flags override it.\n";
    static const Config defaults;  // one object: GCC's -O3 misjudges a temporary here
    const auto line = [&text](std::string_view key, const Setting& s) {
        const std::string shown = s.field.show(defaults);
        std::string value(s.example);
        // The value shown is the row's example if it has one, else its default. Integers and
        // switches are written bare and other types in quotes, so the line can be copied into a
        // TOML file.
        if (value.empty() && s.field.type == SettingType::Flag) value = shown.empty() ? "false" : shown;
        if (value.empty()) value = s.field.type == SettingType::Integer ? shown : "\"" + shown + "\"";
        std::string entry = "  " + std::string(key) + " = " + value;
        // Pads to 44 columns so the flags line up, but leaves at least one space: an entry of 20
        // characters grows to 44, one of 50 to 51.
        entry.resize(std::max<size_t>(entry.size() + 1, 44), ' ');
        text += entry + std::string(s.flag);
        if (!s.alias.empty()) text += " (or " + std::string(s.alias) + " at the top level)";
        text += "\n";
    };
    std::vector<std::string_view> sections;
    // Top-level keys are printed in this pass and sections only remembered. In TOML a key after a
    // table header belongs to that table, so a top-level key printed below [scanner] would
    // mislead.
    for (const Setting& s : kSettings) {
        const std::string_view section = SectionOf(s.key);
        if (section.empty()) line(s.key, s);
        else if (std::find(sections.begin(), sections.end(), section) == sections.end()) sections.push_back(section);
    }
    for (const std::string_view section : sections) {
        text += "  [" + std::string(section) + "]\n";
        for (const Setting& s : kSettings) {
            // Removes the section and its dot, as the header above already names it:
            // "scanner.timeout" is listed as timeout.
            if (SectionOf(s.key) == section) line(s.key.substr(section.size() + 1), s);
        }
    }
    std::string fixed;
    // Gathers the keys by the same flag KeepFixedSettings tests, so the help names exactly the
    // settings a reload will not change.
    for (const Setting& s : kSettings) {
        if (!s.reloadable) fixed += (fixed.empty() ? "" : ", ") + std::string(s.key);
    }
    text +=
        "\nSignals: SIGHUP reloads the file (and re-applies the flags). A change to these needs a\n"
        "restart (it is logged and the running value kept): " +
        fixed +
        ".\n"
        "SIGTERM or SIGINT end every session politely, then the proxy exits.\n";
    text += R"(When the plug-in gives a session up: a server's "-ERR" to RETR goes to the client and a
fresh plug-in session follows the connection; any other abort closes both connections so
that the client retries later. A connection whose client program cannot be told matches
a filter by its port alone. A message over the memory limit is delivered unscanned and
logged, or with over_limit = "retry-later" never delivered.
One "retr" line is logged per retrieved message:
  retr conn=3 msg=2 size=1234 scan_ms=5 verdict=clean c2s=14 s2c=1290 keepalive=0
verdicts: clean, infected:NAME, error:REASON, unscanned:over-limit.)";
    return text;
}

}  // namespace

// A host containing a colon is an IPv6 address and gets brackets, as ParseHostPort demands: "::1"
// with port 110 becomes "[::1]:110".
std::string HostPort::Text() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                               : host + ":" + std::to_string(port);
}

// Gives the form ParseClamdAddress reads. Only the member selected by unixSocket is shown; the
// other may still hold an earlier value.
std::string ClamdAddress::Text() const { return unixSocket ? "unix:" + path : "tcp:" + tcp.Text(); }

Config::Config() = default;

// With no filters set, the result is a list of one default-made rule and not an empty list. The
// member stays empty, so the setting still shows as not given.
std::vector<FilterRule> Config::EffectiveFilters() const {
    return filters.empty() ? std::vector<FilterRule>{FilterRule{}} : filters;
}

// Splits an address into host and port and checks only their form: no name is looked up. `out` is
// written after the last check, so a failure leaves it unchanged.
bool ParseHostPort(std::string_view text, bool allowEmptyHost, HostPort& out, std::string& error) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The size test keeps the look at the character after the bracket inside the text, so
        // "[::1]" without a port is refused and not read past its end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + std::string(text) + "' is not [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        // Skips the bracket and the colon. In "[::1]:110" the bracket closes at index 4, so the
        // host is the three characters from index 1 and the port starts at index 6.
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets. In "::1:110" nothing tells where
        // the address ends, so it is refused and not split at a guess.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            error = "'" + std::string(text) + "' is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    uint32_t number = 0;
    // The port is read into 32 bits and held to 65535, so the later cast to 16 bits loses nothing.
    // The unsigned type makes from_chars refuse a minus sign. Port 0 passes, as a listener may ask
    // for any free port.
    if (!ParseNumber(port, number) || port.starts_with("0x") || number > 65535) {
        error = "'" + std::string(text) + "' has no valid port";
        return false;
    }
    if (host.empty() && !allowEmptyHost) {
        error = "'" + std::string(text) + "' has no host";
        return false;
    }
    out.host = std::string(host);
    out.port = static_cast<uint16_t>(number);
    return true;
}

// Reads PORT or PORT:PROGRAM, split at the first colon: "110:fetchmail" gives port 110 and program
// fetchmail. The fields are written before the last check, so after false `out` must not be used;
// ParseFilters passes a rule it then throws away.
bool ParseFilterRule(std::string_view text, FilterRule& out, std::string& error) {
    const size_t colon = text.find(':');
    // Without a colon the count is npos, and substr then takes the whole text as the port.
    const std::string_view port = text.substr(0, colon);
    uint32_t number = 0;
    if (!ParseNumber(port, number) || port.starts_with("0x") || number > 65535) {
        error = "filter '" + std::string(text) + "' is not PORT[:PROGRAM]";
        return false;
    }
    out.port = static_cast<uint16_t>(number);
    out.program = colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 1));
    // "110:" is an error and not a rule for any program: an empty program is how a rule without
    // one is stored, so the slip would otherwise widen the filter unnoticed.
    if (colon != std::string_view::npos && out.program.empty()) {
        error = "filter '" + std::string(text) + "' names no program after ':'";
        return false;
    }
    return true;
}

bool ParseClamdAddress(std::string_view text, ClamdAddress& out, std::string& error) {
    // The length test refuses "unix:" without a path, which then falls through to the general
    // error.
    if (text.starts_with("unix:") && text.size() > 5) {
        out.unixSocket = true;
        out.path = std::string(text.substr(5));
        return true;
    }
    if (text.starts_with("tcp:")) {
        // The kind is set before the address is checked, so after a failure `out` may have its
        // kind changed but its address not.
        out.unixSocket = false;
        return ParseHostPort(text.substr(4), false, out.tcp, error);
    }
    error = "clamd address '" + std::string(text) + "' is not unix:/path or tcp:HOST:PORT";
    return false;
}

bool ParseTraceRequest(std::string_view text, TraceRequest& out, std::string& error) {
    const size_t comma = text.find(',');
    uint32_t level = 0, flags = 0;
    // The order of the tests matters: a missing comma must end the expression before npos + 1
    // wraps to 0 and the whole text is taken for the flags. "5,0x30" passes with level 5 and flags
    // 48. The level's range also makes its cast to 8 bits lossless.
    if (comma == std::string_view::npos || !ParseNumber(text.substr(0, comma), level) ||
        !ParseNumber(text.substr(comma + 1), flags) || level < 1 || level > 5 || flags == 0) {
        error = "trace '" + std::string(text) +
                "' is not LEVEL,FLAGS (level 1 to 5, flags e.g. 0x30: 0x10 handler, 0x20 pop3)";
        return false;
    }
    out.enabled = true;
    out.level = static_cast<uint8_t>(level);
    out.flags = flags;
    return true;
}

namespace {

// toml++ reads a folder as an empty file, so the proxy would start on the defaults: only a
// regular file that can be read is taken, and the message says what to give instead.
bool CheckConfigFile(const std::string& path, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file is accepted.
    const fs::file_status status = fs::status(path, ec);
    const std::string given = "--config " + path + ": ";
    // Tested before `ec`, which may be set for a missing file as well; the other way round the
    // user would get the vaguer message.
    if (status.type() == fs::file_type::not_found) {
        error = given + "no such file; give the path of an existing TOML file";
    } else if (ec) {
        error = given + "cannot be looked up (" + ec.message() + "); check the folders above it";
    } else if (fs::is_directory(status)) {
        // Suggests a file inside the folder: for /etc/pop3-proxy it names
        // /etc/pop3-proxy/pop3-proxy.toml.
        error = given + "is a folder, not a file; give the TOML file itself, e.g. --config " +
                (fs::path(path) / "pop3-proxy.toml").string();
    } else if (!fs::is_regular_file(status)) {
        error = given + "is not a regular file; give the path of a TOML file";
    } else if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        // The file was opened only to learn whether it can be read; the TOML parser opens it again
        // by its path.
        std::fclose(file);
        return true;
    } else {
        error = given + "cannot be read (" + std::generic_category().message(errno) +
                "); make it readable by the proxy's user";
    }
    return false;
}

}  // namespace

// Lays the file over `config`: keys it does not mention keep the value they had on entry. On
// failure some keys may already be stored, so the caller should discard the Config and not run
// with it.
bool LoadConfigFile(const std::string& path, Config& config, std::string& error) {
    if (!CheckConfigFile(path, error)) return false;
    try {
        const toml::table table = toml::parse_file(path);
        if (!FileReader(config).Read(table, error)) {
            error = path + ": " + error;
            return false;
        }
        return true;
    } catch (const toml::parse_error& e) {
        // toml++ reports syntax errors by throwing. They become path:line:column and the parser's
        // description, while errors in a key's value carry the path alone.
        std::ostringstream text;
        text << path << ":" << e.source().begin.line << ":" << e.source().begin.column << ": " << e.description();
        error = text.str();
        return false;
    }
}

// Checks what no single row can: settings that need, exclude or depend on one another, and what
// this build or platform supports. It expects the file and the flags to be merged already, changes
// nothing and reports the first problem found.
bool ValidateConfig(const Config& config, std::string& error) {
    const bool tlsListener =
        std::any_of(config.listeners.begin(), config.listeners.end(), [](const Listener& l) { return l.tls; });
    // Comes before the certificate checks below, so a build without TLS says so at once and does
    // not first ask for a certificate it could not use.
    if (!TlsAvailable()) {
        std::string given;
        // Collects the offending settings so that one message names them together. They are listed
        // by flag even when the file gave them.
        const auto note = [&given](bool set, std::string_view flag) {
            if (set) given += (given.empty() ? "" : ", ") + std::string(flag);
        };
        note(tlsListener, "--listen-tls");
        note(!config.tlsCert.empty(), "--tls-cert");
        note(!config.tlsKey.empty(), "--tls-key");
        note(config.upstreamTls != UpstreamTls::None, "--upstream-tls");
        note(!config.upstreamCa.empty(), "--upstream-ca");
        note(!config.upstreamName.empty(), "--upstream-name");
        note(config.upstreamInsecure, "--upstream-insecure");
        if (!given.empty()) {
            error =
                "this build of pop3-proxy has no TLS support: --listen-tls, --tls-cert, --tls-key, "
                "--upstream-tls, --upstream-ca, --upstream-name and --upstream-insecure cannot be used "
                "(given: " +
                given + ")";
            return false;
        }
    } else if (!ServerTlsAvailable()) {
        std::string given;
        // Only the settings for serving TLS clients are tested here, because a build of this kind
        // can still speak TLS towards the server.
        for (const auto& [set, flag] :
             {std::pair{tlsListener, "--listen-tls"}, std::pair{!config.tlsCert.empty(), "--tls-cert"},
              std::pair{!config.tlsKey.empty(), "--tls-key"}}) {
            if (set) given += (given.empty() ? "" : ", ") + std::string(flag);
        }
        if (!given.empty()) {
            error =
                "this build of pop3-proxy speaks TLS only towards the server: --listen-tls, --tls-cert and "
                "--tls-key cannot be used (given: " +
                given +
                "); to serve TLS clients put a TLS terminator in front of it that forwards to a plain --listen "
                "address. --upstream-tls implicit|starttls, --upstream-ca, --upstream-name and --upstream-insecure "
                "work";
            return false;
        }
    }
    // Reached with an explicitly empty list, such as listen = [] and no TLS listener: the reset
    // removes the earlier entries and nothing takes their place.
    if (config.listeners.empty()) {
        error = "nothing to listen on: give --listen or --listen-tls";
        return false;
    }
    // Unequal means that exactly one of the two is given.
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together: give both or neither";
        return false;
    }
    // The check above has settled that certificate and key are both there or both missing, so
    // testing the certificate covers the key.
    if (tlsListener && config.tlsCert.empty()) {
        error = "--listen-tls needs --tls-cert FILE and --tls-key FILE";
        return false;
    }
    if (config.spoolFolder.size() > kMaxSpoolFolderLength) {
        error = "spool folder path is longer than " + std::to_string(kMaxSpoolFolderLength) + " bytes";
        return false;
    }
    if (config.quarantineFolder.size() > kMaxSpoolFolderLength) {
        error = "quarantine folder path is longer than " + std::to_string(kMaxSpoolFolderLength) + " bytes";
        return false;
    }
    // The notice policy withholds the message from the client and relies on the kept original, so
    // without a quarantine there would be nowhere to put it.
    if (config.onScanError == ScanErrorPolicy::Notice && config.quarantineFolder == kNoQuarantine) {
        error =
            "--on-scan-error notice keeps the original in the quarantine: it cannot go with "
            "--quarantine none";
        return false;
    }
    // An empty name is allowed here and means that the default is derived from the first listener.
    if (!config.instance.empty() && !IsValidInstanceName(config.instance)) {
        error = "--instance '" + config.instance + "' must be 1 to 64 letters, digits, '.', '-' or '_'";
        return false;
    }
    if (config.handlerName.size() > kMaxHandlerNameLength) {
        error = "handler name is longer than " + std::to_string(kMaxHandlerNameLength) + " characters";
        return false;
    }
    // The command is required only when its backend is chosen; one set alongside another backend
    // is accepted.
    if (config.scanner == ScannerBackend::Command && config.scannerCommand.empty()) {
        error = "scanner 'command' needs --scanner-command";
        return false;
    }
    if (config.logOutput == Config::LogOutput::Syslog && !config.logFile.empty()) {
        error = "--log syslog and --log-file " + config.logFile + " are two destinations: give one";
        return false;
    }
    if (config.logOutput == Config::LogOutput::Syslog && !host_os::HaveSystemLog()) {
        error = "--log syslog: this platform has no syslog; use --log-file PATH";
        return false;
    }
    if (!config.group.empty() && config.user.empty()) {
        error = "--group " + config.group + " needs --user";
        return false;
    }
    // Testing the user is enough for both settings, since a group without a user was refused just
    // above.
    if (!config.user.empty() && !host_os::CanChangeIdentity()) {
        error =
            "--user and --group cannot be used on this platform: run the proxy under the account it "
            "should use";
        return false;
    }
    for (const FilterRule& rule : config.filters) {
        // The message quotes only the first 40 characters, as the name is by definition very long.
        if (rule.program.size() > kMaxFilterProgramLength) {
            error = "filter program '" + rule.program.substr(0, 40) + "...' is too long";
            return false;
        }
    }
    return true;
}

// The table is a constant that lasts as long as the program, so the span may be kept.
std::span<const Setting> Settings() { return kSettings; }

std::string VersionText() {
    // The plug-in exports no version of its own: it is built from the same sources.
    return "pop3-proxy " KYPH_PROJECT_VERSION "\nplug-in libpop3handler " KYPH_PROJECT_VERSION;
}

// Compares the rows that need a restart by their shown text, puts the running values back into
// `next`, and returns the keys whose wanted value differed. Afterwards `next` can replace the
// running Config: it differs only in settings that may change while the proxy runs.
std::vector<std::string> KeepFixedSettings(const Config& running, Config& next) {
    // A folder's absolute form, without trailing separators (the root keeps its one).
    const auto folder = [](const std::string& path) {
        // Empty has to stay empty, as it means "not given" and is tested for below; it must not
        // turn into a path.
        if (path.empty()) return path;
        std::error_code ignored;
        // Works on the text of the path and does not resolve symbolic links, so two names for one
        // folder through a link still count as different. A relative path is completed from the
        // current working folder, on both sides alike.
        std::filesystem::path p = std::filesystem::absolute(path, ignored).lexically_normal();
        // After normalising, a trailing separator leaves the path without a file name:
        // "/var/spool/a/../pop3/" becomes "/var/spool/pop3/" and here "/var/spool/pop3". The root
        // also has no file name but must not be shortened.
        if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
        return p.string();
    };
    std::vector<std::string> changed;
    for (const Setting& s : kSettings) {
        if (s.reloadable) continue;
        std::string wanted = s.field.show(next), held = s.field.show(running);
        if (s.folder) {
            wanted = folder(wanted);
            held = folder(held);
        }
        // A folder left to its default is empty in the freshly read Config, while the running one
        // holds the path found at start. That is no change by the user, so it is not reported.
        if (wanted != held && !(s.resolvedAtStart && wanted.empty())) {
            changed.emplace_back(s.key);
        }
        // Done for unreported rows too: this is what gives `next` the folder resolved at start in
        // place of its empty value.
        s.field.keep(running, next);
    }
    return changed;
}

// Works in two stages, because the file's path is itself a flag: CLI11 first only collects texts,
// then the file is applied and the given flags are stored over it. Nothing is printed here; help,
// version and errors are returned as a message with an exit code.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    CLI::App app{"pop3-proxy: a POP3 proxy that scans retrieved mail through the POP3 handler plug-in."};
    app.footer(FileHelp());
    app.get_formatter()->column_width(36);

    std::string config_file;
    app.add_option("--config", config_file, "TOML configuration file; the flags override it")->type_name("FILE");
    bool check_only = false;
    app.add_flag("-t,--check-config", check_only,
                 "check the configuration as a start would (values, TLS files, folders, plug-in, scanner, "
                 "descriptor limit) without serving or changing anything; exit 0 when it is good, 2 otherwise");
    app.set_version_flag("--version", VersionText(), "print the versions of the proxy and the plug-in and exit");
    // Where CLI11 puts each row's value(s); sized once, so the references stay valid.
    std::vector<std::string> texts(std::size(kSettings));
    // Row i uses slot i of each of the three containers, and its type decides which one is filled.
    std::vector<std::vector<std::string>> lists(std::size(kSettings));
    // An array of real bools, because CLI11 keeps a reference to each one and std::vector<bool>
    // has no bool objects to refer to.
    const auto flags = std::make_unique<bool[]>(std::size(kSettings));
    const Config defaults;  // one object: GCC's -O3 misjudges a temporary here
    for (size_t i = 0; i < std::size(kSettings); ++i) {
        const Setting& s = kSettings[i];
        std::string help(s.help);
        const std::string shown = s.field.show(defaults);
        // Words in defaultText take precedence over the shown value, for defaults that are empty
        // in Config{} or only settled at start.
        if (!s.defaultText.empty()) help += " [" + std::string(s.defaultText) + "]";
        else if (!shown.empty()) help += " [" + shown + "]";
        if (s.field.type == SettingType::Flag) {
            app.add_flag(std::string(s.flag), flags[i], help);
            continue;
        }
        // A repeatable flag takes one value each time and keeps them all, so "--listen A --listen
        // B" gives A and B. Without expected(1), an option bound to a vector could also swallow
        // the arguments that follow its value.
        CLI::Option* option = s.field.type == SettingType::List
                                  ? app.add_option(std::string(s.flag), lists[i], help)->expected(1)->take_all()
                                  : app.add_option(std::string(s.flag), texts[i], help);
        option->type_name(ValueName(s));
    }

    std::vector<const char*> argv;
    // The pointers refer to the strings in `args`, which outlive the parse. The first entry has to
    // be the program's name, since CLI11 does not treat it as an argument.
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        result.action = CommandLine::Action::Exit;
        // CLI11 reports --help and --version through the same exception type; app.exit returns 0
        // for them and writes their text to `out`. Its various error codes are all folded into 2,
        // the code used for configuration errors below.
        result.exitCode = app.exit(e, out, err) == 0 ? 0 : 2;
        result.message = out.str() + err.str();
        return result;
    }

    const auto fail = [&](const std::string& error) {
        result.action = CommandLine::Action::Exit;
        result.exitCode = 2;
        result.message = "pop3-proxy: " + error + "\n";
        return result;
    };
    Config& c = result.config;
    result.checkOnly = check_only;
    std::string error;
    if (app.count("--config") > 0) {
        c.configFile = config_file;
        // Applied before the flag loop, so that a flag given on the command line overwrites the
        // file's value.
        if (!LoadConfigFile(config_file, c, error)) return fail(error);
    }
    // A fresh set, because the command line is a second source: the first listener flag has to
    // clear the file's listeners, whatever the file reader has already reset.
    Resets resets;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
        const Setting& s = kSettings[i];
        // Rows whose flag was not given are skipped; storing their empty text would erase values
        // from the file and fail for the integers.
        if (app.count(std::string(s.flag)) == 0) continue;
        ResetOnce(s, resets, c);
        if (!StoreFlag(s, texts[i], lists[i], flags[i], c, error)) return fail(error);
    }
    // Judged only after merging, so the certificate may come from the file and its key from a
    // flag.
    if (!ValidateConfig(c, error)) return fail(error);
    return result;
}

}  // namespace host
