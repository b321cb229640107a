// The proxy's configuration: a TOML file and command-line flags, the flags
// overriding the file. Parsing is pure (no sockets, no files but the one named).
// Every setting is one row of a table (Settings()), from which the file reader,
// the flags, --help and the reload rules are all made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/log.h"

namespace host {

struct HostPort {
    std::string host;  // a name or an address; IPv6 addresses without brackets
    uint16_t port = 0;
    std::string Text() const;  // "host:port", IPv6 in brackets
};

// A listening socket: plain POP3 (with STLS offered once a certificate is configured)
// or TLS from the first byte, as on port 995.
struct Listener {
    HostPort address;
    bool tls = false;
    bool proxyProtocol = false;  // not configurable yet
};

// One filter entry: a listening port (0: any) and optionally the client program.
struct FilterRule {
    uint16_t port = 0;
    std::string program;  // a file name or a path (UTF-8); only its file name is compared
};

enum class ScannerBackend {
    Builtin,
    Command,
    Clamd
};
// When a scan fails: close the client's connection before the message ends, so that
// the client keeps nothing, deletes nothing and retries later (the default); withhold
// it behind a notice (the original kept in the quarantine); or deliver it unscanned.
enum class ScanErrorPolicy {
    RetryLater,
    Notice,
    Pass
};
// TOP n m with m > 0: served from a scanned copy retrieved with RETR, or refused.
enum class TopPolicy {
    Scan,
    Refuse
};
// Pipelined client commands: handed on as they come where the server offers
// PIPELINING, or one at a time with PIPELINING taken out of the capability list.
enum class PipeliningPolicy {
    On,
    Off
};
// A message over the memory limit: delivered unscanned (logged), or never delivered.
enum class OverLimitPolicy {
    Pass,
    RetryLater
};

struct ClamdAddress {
    bool unixSocket = true;
    std::string path;  // the socket's path when unixSocket
    HostPort tcp;      // otherwise
    std::string Text() const;
};

struct TraceRequest {
    bool enabled = false;
    uint8_t level = 0;   // 1 to 5
    uint32_t flags = 0;  // groups of components
};

// TLS towards the server: none, from the first byte (port 995), or STLS after the greeting.
enum class UpstreamTls {
    None,
    Implicit,
    StartTls
};

// A message larger than this many KB is not held for a scan. The spool writes lines
// to its file as they arrive, so a high limit costs disk in the spool folder rather than
// memory (a single line is held until it ends); 64 MB lets through unscanned only mail
// that few servers accept at all.
inline constexpr uint32_t kDefaultMemoryLimitKB = 65536;
// Keep-alive texts every ten seconds: well inside the read time-outs of common
// clients (a minute or more) during a long scan, and rare enough to cost nothing.
inline constexpr uint32_t kDefaultKeepAliveMs = 10000;

// The most max_connections may be; and what it is where no descriptor limit applies.
inline constexpr uint32_t kMaxConnectionsSetting = 100000;
inline constexpr uint32_t kMaxConnectionsWithoutFileLimit = 4096;

struct Config {
    // Out of line: made inline, its many defaults give GCC 12 (mingw, -O3) false
    // maybe-uninitialized warnings wherever a temporary Config dies.
    Config();

    std::string configFile;  // empty: none
    // Never empty once parsed: with neither --listen nor --listen-tls, this plain one.
    std::vector<Listener> listeners{Listener{{"127.0.0.1", 1110}}};
    HostPort upstream{"127.0.0.1", 110};
    std::string tlsCert;  // PEM chain for the client side; empty: no TLS towards clients
    std::string tlsKey;
    UpstreamTls upstreamTls = UpstreamTls::None;
    std::string upstreamCa;    // empty: the system's CA store
    std::string upstreamName;  // empty: the upstream's host
    bool upstreamInsecure = false;
    std::string pluginPath;   // empty: the plug-in built beside the proxy
    std::string spoolFolder;  // empty: the instance's default folder, chosen at start
    uint32_t memoryLimitKB = kDefaultMemoryLimitKB;
    uint32_t keepAliveMs = kDefaultKeepAliveMs;
    std::vector<FilterRule> filters;  // empty: one rule for port 0, every connection
    ScannerBackend scanner = ScannerBackend::Builtin;
    std::string scannerCommand;
    std::vector<std::string> scannerArgs;
    ClamdAddress clamd{true, "/var/run/clamav/clamd.ctl", {}};
    uint32_t scanTimeoutSeconds = 60;
    ScanErrorPolicy onScanError = ScanErrorPolicy::RetryLater;
    // Empty: the default folder, chosen at start (host/spool_folder.h); "none": originals
    // of withheld messages are not kept.
    std::string quarantineFolder;
    uint32_t quarantineMaxSizeMB = 1024;  // the oldest kept originals go beyond it; 0: no limit
    uint32_t quarantineMaxAgeDays = 30;   // kept originals older than this go; 0: no limit
    std::string instance;                 // names the default spool folder; empty: from the first listener
    TopPolicy top = TopPolicy::Scan;
    OverLimitPolicy overLimit = OverLimitPolicy::Pass;
    PipeliningPolicy pipelining = PipeliningPolicy::On;
    // Unless given, what the descriptor limit allows (MaxConnectionsFor), put in at start;
    // until then a number that needs no limit. Whether the limit holds it is checked at
    // start too (main.cpp).
    uint32_t maxConnections = kMaxConnectionsWithoutFileLimit;
    bool maxConnectionsGiven = false;
    uint32_t idleTimeoutSeconds = 600;
    // The daemon's limits and duties (see host/README.md).
    uint32_t maxConnectionsPerIp = 10;    // connections from one client address at once
    uint32_t loginTimeoutSeconds = 60;    // the whole time before a successful login
    uint32_t serverTimeoutSeconds = 120;  // server silence while a reply or a message is awaited
    uint32_t drainTimeoutSeconds = 10;    // at shutdown, for the replies under way to end
    std::string metricsListen;            // ADDR:PORT of the /metrics endpoint; empty: none
    std::string user, group;              // dropped to after binding; empty: stay as started
    bool scannerAsRoot = false;           // a scanner command may run as root
    enum class ScannerCheck {
        Fail,
        Warn
    } scannerCheck = ScannerCheck::Fail;
    LogLevel logLevel = LogLevel::Info;
    std::string logFile;  // empty: standard error, or the system log
    enum class LogOutput {
        Stderr,
        Syslog
    } logOutput = LogOutput::Stderr;  // without a log file
    TraceRequest trace;
    int32_t handlerId = 1;
    std::string handlerName = "pop3-proxy";

    // The filter rules in force: the configured ones, or the one that takes every connection.
    std::vector<FilterRule> EffectiveFilters() const;
    // The name the server's certificate must carry, also sent as SNI.
    std::string UpstreamPeerName() const { return upstreamName.empty() ? upstream.host : upstreamName; }
};

// What the command line asks for.
struct CommandLine {
    enum class Action {
        Run,
        Exit
    };
    Action action = Action::Run;
    int exitCode = 0;     // when Exit: 0 after --help, 2 after an error
    std::string message;  // the help text or the error, to print before exiting
    Config config;
    bool checkOnly = false;  // --check-config: judge the configuration, serve nothing
};

// "pop3-proxy VERSION" and the plug-in's line, as --version prints them.
std::string VersionText();

// Parses the flags (argv[0] is the program); reads the file of --config first.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The pieces, for the file reader and the tests. Each returns false with a reason.
bool ParseHostPort(std::string_view text, bool allowEmptyHost, HostPort& out, std::string& error);
bool ParseFilterRule(std::string_view text, FilterRule& out, std::string& error);
bool ParseClamdAddress(std::string_view text, ClamdAddress& out, std::string& error);
bool ParseTraceRequest(std::string_view text, TraceRequest& out, std::string& error);
bool LoadConfigFile(const std::string& path, Config& config, std::string& error);
// Checks what no single field can (limits of the plug-in's records, combinations).
bool ValidateConfig(const Config& config, std::string& error);

// ---- The settings table ------------------------------------------------------

// Flag: a switch without value on the command line, true or false in the file.
enum class SettingType {
    Text,
    Integer,
    List,
    Flag
};

// A value as a reader found it: of the row's type, within its range or choices.
struct SettingValue {
    std::string text;               // Text
    int64_t number = 0;             // Integer
    std::vector<std::string> list;  // List (the file may give one string for a list of one)
    bool flag = false;              // Flag
};

// How a row reaches its Config field: the value's type, the only texts taken (empty:
// any), and functions that store the value, show it as the flag would take it ("" when
// unset) and copy it from one configuration to another.
struct SettingField {
    SettingType type = SettingType::Text;
    std::span<const std::string_view> choices = {};
    bool (*apply)(const SettingValue& value, Config& config, std::string& error) = nullptr;
    std::string (*show)(const Config& config) = nullptr;
    void (*keep)(const Config& from, Config& to) = nullptr;
    // Rows that share one Config field (the plain and the TLS listeners) share this: each
    // source (the file, the command line) that gives any of them starts that field from
    // nothing, so the flags replace the file's listeners as a whole, and the default
    // goes when either row is given.
    void (*reset)(Config& config) = nullptr;
};

struct Setting {
    std::string_view key = {};        // file key; "scanner.backend" lies in the file's [scanner] table
    std::string_view alias = {};      // another file key taken for it, or empty
    std::string_view flag = {};       // "--listen"
    std::string_view valueName = {};  // shown after the flag; empty: the choices
    std::string_view help = {};
    std::string_view defaultText = {};  // the default in words, where Config{} holds no value to show
    std::string_view example = {};      // a TOML value for the file help; empty: the default
    int64_t low = 0, high = 0;          // Integer: the range
    bool reloadable = true;             // SIGHUP may change it; otherwise the running value stays
    // A folder: made absolute at start, so a new value is compared in that form.
    bool folder = false;
    // An empty value in a new configuration stands for the one chosen at start (the
    // spool folder made fresh), which the running configuration holds.
    bool resolvedAtStart = false;
    SettingField field = {};
};

// Every setting, in the order of --help.
std::span<const Setting> Settings();

// For SIGHUP: copies every setting that is not reloadable from the running
// configuration into the new one, and returns the keys of those whose value differed.
std::vector<std::string> KeepFixedSettings(const Config& running, Config& next);

// The quarantine folder's value that keeps no originals.
inline constexpr std::string_view kNoQuarantine = "none";

// The longest spool (and quarantine) folder path: the plug-in's path buffers hold
// KYPH_PATH_SIZE (260) bytes, and the folder must leave room for the file names made in it.
inline constexpr size_t kMaxSpoolFolderLength = 200;
// The plug-in keeps at most this many characters of the handler name.
inline constexpr size_t kMaxHandlerNameLength = 31;

}  // namespace host
