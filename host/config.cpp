#include "host/config.h"

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <charconv>
#include <limits>
#include <sstream>

namespace host {
namespace {

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

bool InRange(int64_t value, int64_t low, int64_t high, std::string_view what, std::string& error) {
    if (value >= low && value <= high) return true;
    error = std::string(what) + " must be between " + std::to_string(low) + " and " +
            std::to_string(high) + ", not " + std::to_string(value);
    return false;
}

struct Limits {
    static constexpr int64_t kMemoryKB = 4194303;  // the plug-in's limit in bytes stays within 32 bits
    static constexpr int64_t kKeepAliveMs = 3600000;
    static constexpr int64_t kConnections = 100000;
    static constexpr int64_t kIdleSeconds = 7 * 86400;
    static constexpr int64_t kScanSeconds = 3600;
};

bool ParseBackend(std::string_view text, ScannerBackend& out, std::string& error) {
    if (text == "builtin") out = ScannerBackend::Builtin;
    else if (text == "command") out = ScannerBackend::Command;
    else if (text == "clamd") out = ScannerBackend::Clamd;
    else {
        error = "scanner must be builtin, command or clamd, not '" + std::string(text) + "'";
        return false;
    }
    return true;
}

bool ParsePolicy(std::string_view text, ScanErrorPolicy& out, std::string& error) {
    if (text == "pass") out = ScanErrorPolicy::Pass;
    else if (text == "notice") out = ScanErrorPolicy::Notice;
    else {
        error = "on-scan-error must be pass or notice, not '" + std::string(text) + "'";
        return false;
    }
    return true;
}

bool ParseLevel(std::string_view text, LogLevel& out, std::string& error) {
    if (ParseLogLevel(text, out)) return true;
    error = "log-level must be debug, info, warn or error, not '" + std::string(text) + "'";
    return false;
}

// ---- The TOML file ----------------------------------------------------------

class FileReader {
public:
    FileReader(const toml::table& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

    bool Unknown(std::initializer_list<std::string_view> known, std::string& error) const {
        for (const auto& [key, node] : table_) {
            bool found = false;
            for (const std::string_view k : known) found = found || key.str() == k;
            if (!found) {
                error = "unknown setting '" + prefix_ + std::string(key.str()) + "'";
                return true;
            }
        }
        return false;
    }

    // Each returns false only on a present value of the wrong type or range.
    bool Text(std::string_view key, std::string& out, std::string& error) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return true;
        if (const auto* s = node->as_string()) {
            out = s->get();
            return true;
        }
        error = Name(key) + " must be a string";
        return false;
    }

    bool Integer(std::string_view key, int64_t low, int64_t high, int64_t& out, bool& present,
                 std::string& error) const {
        present = false;
        const toml::node* node = table_.get(key);
        if (node == nullptr) return true;
        const auto* i = node->as_integer();
        if (i == nullptr) {
            error = Name(key) + " must be an integer";
            return false;
        }
        if (!InRange(i->get(), low, high, Name(key), error)) return false;
        out = i->get();
        present = true;
        return true;
    }

    template <typename T>
    bool Unsigned(std::string_view key, int64_t low, int64_t high, T& out, std::string& error) const {
        int64_t value = 0;
        bool present = false;
        if (!Integer(key, low, high, value, present, error)) return false;
        if (present) out = static_cast<T>(value);
        return true;
    }

    bool Texts(std::string_view key, std::vector<std::string>& out, bool& present,
               std::string& error) const {
        present = false;
        const toml::node* node = table_.get(key);
        if (node == nullptr) return true;
        const auto* array = node->as_array();
        if (array == nullptr) {
            error = Name(key) + " must be an array of strings";
            return false;
        }
        out.clear();
        for (const toml::node& item : *array) {
            const auto* s = item.as_string();
            if (s == nullptr) {
                error = Name(key) + " must be an array of strings";
                return false;
            }
            out.push_back(s->get());
        }
        present = true;
        return true;
    }

private:
    std::string Name(std::string_view key) const { return "'" + prefix_ + std::string(key) + "'"; }
    const toml::table& table_;
    std::string prefix_;
};

bool ReadScannerTable(const toml::table& table, Config& config, std::string& error) {
    const FileReader r(table, "scanner.");
    if (r.Unknown({"backend", "command", "args", "clamd", "timeout", "on_error"}, error)) return false;
    std::string backend, clamd, policy;
    bool args_present = false;
    if (!r.Text("backend", backend, error) || !r.Text("command", config.scannerCommand, error) ||
        !r.Texts("args", config.scannerArgs, args_present, error) || !r.Text("clamd", clamd, error) ||
        !r.Unsigned("timeout", 1, Limits::kScanSeconds, config.scanTimeoutSeconds, error) ||
        !r.Text("on_error", policy, error)) {
        return false;
    }
    if (!backend.empty() && !ParseBackend(backend, config.scanner, error)) return false;
    if (!clamd.empty() && !ParseClamdAddress(clamd, config.clamd, error)) return false;
    if (!policy.empty() && !ParsePolicy(policy, config.onScanError, error)) return false;
    return true;
}

bool ReadTopTable(const toml::table& table, Config& config, std::string& error) {
    const FileReader r(table, "");
    if (r.Unknown({"listen", "upstream", "plugin", "spool", "memory_limit_kb", "keep_alive_ms",
                   "filters", "max_connections", "idle_timeout", "log_level", "log_file", "trace",
                   "handler_id", "handler_name", "scanner"},
                  error)) {
        return false;
    }
    std::string listen, upstream, level, trace;
    std::vector<std::string> filters;
    bool filters_present = false;
    int64_t id = 0;
    bool id_present = false;
    if (!r.Text("listen", listen, error) || !r.Text("upstream", upstream, error) ||
        !r.Text("plugin", config.pluginPath, error) || !r.Text("spool", config.spoolFolder, error) ||
        !r.Unsigned("memory_limit_kb", 1, Limits::kMemoryKB, config.memoryLimitKB, error) ||
        !r.Unsigned("keep_alive_ms", 0, Limits::kKeepAliveMs, config.keepAliveMs, error) ||
        !r.Texts("filters", filters, filters_present, error) ||
        !r.Unsigned("max_connections", 1, Limits::kConnections, config.maxConnections, error) ||
        !r.Unsigned("idle_timeout", 1, Limits::kIdleSeconds, config.idleTimeoutSeconds, error) ||
        !r.Text("log_level", level, error) || !r.Text("log_file", config.logFile, error) ||
        !r.Text("trace", trace, error) ||
        !r.Integer("handler_id", std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max() - 10000, id, id_present, error) ||
        !r.Text("handler_name", config.handlerName, error)) {
        return false;
    }
    if (!listen.empty() && !ParseHostPort(listen, false, config.listen, error)) return false;
    if (!upstream.empty() && !ParseHostPort(upstream, false, config.upstream, error)) return false;
    if (!level.empty() && !ParseLevel(level, config.logLevel, error)) return false;
    if (!trace.empty() && !ParseTraceRequest(trace, config.trace, error)) return false;
    if (id_present) config.handlerId = static_cast<int32_t>(id);
    if (filters_present) {
        config.filters.clear();
        for (const std::string& text : filters) {
            FilterRule rule;
            if (!ParseFilterRule(text, rule, error)) return false;
            config.filters.push_back(rule);
        }
    }
    if (const toml::node* scanner = table.get("scanner")) {
        const toml::table* t = scanner->as_table();
        if (t == nullptr) {
            error = "'scanner' must be a table";
            return false;
        }
        if (!ReadScannerTable(*t, config, error)) return false;
    }
    return true;
}

const char* kFileHelp = R"(Configuration file (TOML); every key is optional and the flags override it:
  listen = "127.0.0.1:1110"        upstream = "mail.example.org:110"
  plugin = "/path/libpop3handler.so"   spool = "/var/spool/pop3-proxy"
  memory_limit_kb = 10240          keep_alive_ms = 10000
  filters = ["0", "110:fetchmail"] max_connections = 64      idle_timeout = 600
  log_level = "info"               log_file = "/var/log/pop3-proxy.log"
  trace = "5,0x30"                 handler_id = 1            handler_name = "pop3-proxy"
  [scanner]
  backend = "builtin"              command = "/usr/bin/clamscan"
  args = ["--no-summary", "{}"]    clamd = "unix:/var/run/clamav/clamd.ctl"
  timeout = 60                     on_error = "notice"

Signals: SIGHUP reloads the file (and re-applies the flags): filters, settings of new
sessions, scanner, policy, limits, upstream and log level; listen, plugin and spool
need a restart. SIGTERM or SIGINT end every session politely, then the proxy exits.
When the plug-in gives a session up: a server's "-ERR" to RETR goes to the client and a
fresh plug-in session follows the connection; any other abort closes both connections so
that the client retries later. A connection whose client program cannot be told matches
a filter by its port alone. A message over the memory limit is delivered unscanned.
One "retr" line is logged per retrieved message:
  retr conn=3 msg=2 size=1234 scan_ms=5 verdict=clean c2s=14 s2c=1290 keepalive=0
verdicts: clean, infected:NAME, error:REASON, unscanned:over-limit.)";

}  // namespace

std::string HostPort::Text() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                               : host + ":" + std::to_string(port);
}

std::string ClamdAddress::Text() const { return unixSocket ? "unix:" + path : "tcp:" + tcp.Text(); }

std::vector<FilterRule> Config::EffectiveFilters() const {
    return filters.empty() ? std::vector<FilterRule>{FilterRule{}} : filters;
}

bool ParseHostPort(std::string_view text, bool allowEmptyHost, HostPort& out, std::string& error) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + std::string(text) + "' is not [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) {
            error = "'" + std::string(text) + "' is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    uint32_t number = 0;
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

bool ParseFilterRule(std::string_view text, FilterRule& out, std::string& error) {
    const size_t colon = text.find(':');
    const std::string_view port = text.substr(0, colon);
    uint32_t number = 0;
    if (!ParseNumber(port, number) || port.starts_with("0x") || number > 65535) {
        error = "filter '" + std::string(text) + "' is not PORT[:PROGRAM]";
        return false;
    }
    out.port = static_cast<uint16_t>(number);
    out.program = colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 1));
    if (colon != std::string_view::npos && out.program.empty()) {
        error = "filter '" + std::string(text) + "' names no program after ':'";
        return false;
    }
    return true;
}

bool ParseClamdAddress(std::string_view text, ClamdAddress& out, std::string& error) {
    if (text.starts_with("unix:") && text.size() > 5) {
        out.unixSocket = true;
        out.path = std::string(text.substr(5));
        return true;
    }
    if (text.starts_with("tcp:")) {
        out.unixSocket = false;
        return ParseHostPort(text.substr(4), false, out.tcp, error);
    }
    error = "clamd address '" + std::string(text) + "' is not unix:/path or tcp:HOST:PORT";
    return false;
}

bool ParseTraceRequest(std::string_view text, TraceRequest& out, std::string& error) {
    const size_t comma = text.find(',');
    uint32_t level = 0, flags = 0;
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

bool LoadConfigFile(const std::string& path, Config& config, std::string& error) {
    try {
        const toml::table table = toml::parse_file(path);
        if (!ReadTopTable(table, config, error)) {
            error = path + ": " + error;
            return false;
        }
        return true;
    } catch (const toml::parse_error& e) {
        std::ostringstream text;
        text << path << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
             << e.description();
        error = text.str();
        return false;
    }
}

bool ValidateConfig(const Config& config, std::string& error) {
    if (config.spoolFolder.size() > kMaxSpoolFolderLength) {
        error = "spool folder path is longer than " + std::to_string(kMaxSpoolFolderLength) + " bytes";
        return false;
    }
    if (config.handlerName.size() > kMaxHandlerNameLength) {
        error = "handler name is longer than " + std::to_string(kMaxHandlerNameLength) + " characters";
        return false;
    }
    if (config.scanner == ScannerBackend::Command && config.scannerCommand.empty()) {
        error = "scanner 'command' needs --scanner-command";
        return false;
    }
    for (const FilterRule& rule : config.filters) {
        // The entry's path field holds 364 UTF-16 units, the terminator and a leading separator included.
        if (rule.program.size() > 360) {
            error = "filter program '" + rule.program.substr(0, 40) + "...' is too long";
            return false;
        }
    }
    return true;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    CLI::App app{"pop3-proxy: a POP3 proxy that scans retrieved mail through the POP3 handler plug-in."};
    app.footer(kFileHelp);
    app.get_formatter()->column_width(36);

    std::string config_file, listen, upstream, plugin, spool, scanner, scanner_command, clamd,
        on_error, level, log_file, trace, handler_name;
    int64_t memory = 0, keep_alive = 0, max_connections = 0, idle = 0, scan_timeout = 0, handler_id = 0;
    std::vector<std::string> filters, scanner_args;

    app.add_option("--config", config_file, "TOML configuration file; the flags override it")
        ->type_name("FILE");
    app.add_option("--listen", listen, "address and port to listen on (port 0: any free port) [127.0.0.1:1110]")
        ->type_name("ADDR:PORT");
    app.add_option("--upstream", upstream, "the POP3 server every client is connected to [127.0.0.1:110]")
        ->type_name("HOST:PORT");
    app.add_option("--plugin", plugin, "the plug-in library [the one beside the proxy]")->type_name("PATH");
    app.add_option("--spool", spool,
                   "folder for spool files and notices, created owner-only [TMP/pop3-proxy-PID]")
        ->type_name("DIR");
    app.add_option("--memory-limit", memory, "a message larger than this is delivered unscanned [10240]")
        ->type_name("KB");
    app.add_option("--keep-alive", keep_alive, "interval of keep-alive lines while a message is held; 0: none [10000]")
        ->type_name("MS");
    app.add_option("--filter", filters,
                   "connections the plug-in takes: listening port (0: any) and optionally the client "
                   "program's file name, ASCII case ignored; repeatable [0]")
        ->type_name("PORT[:PROGRAM]")
        ->expected(1)
        ->take_all();
    app.add_option("--scanner", scanner, "scanner backend: builtin (finds the EICAR test string), command, clamd [builtin]")
        ->type_name("builtin|command|clamd");
    app.add_option("--scanner-command", scanner_command,
                   "program run on each message file: exit 0 clean, 1 infected, other an error")
        ->type_name("PROG");
    app.add_option("--scanner-arg", scanner_args,
                   "argument of the scanner program, repeatable; '{}' stands for the file, else it goes last "
                   "(write --scanner-arg=-x for arguments that begin with '-')")
        ->type_name("ARG")
        ->expected(1)
        ->take_all();
    app.add_option("--clamd", clamd, "clamd socket [unix:/var/run/clamav/clamd.ctl]")
        ->type_name("unix:/path|tcp:HOST:PORT");
    app.add_option("--scan-timeout", scan_timeout, "time-out of one scan [60]")->type_name("SECONDS");
    app.add_option("--on-scan-error", on_error,
                   "when a scan fails: notice (replace the message with a notice, fail closed) or pass [notice]")
        ->type_name("pass|notice");
    app.add_option("--max-connections", max_connections, "connections served at once; more are refused [64]")
        ->type_name("N");
    app.add_option("--idle-timeout", idle, "a connection with no traffic for this long is closed [600]")
        ->type_name("SECONDS");
    app.add_option("--log-level", level, "[info]")->type_name("debug|info|warn|error");
    app.add_option("--log-file", log_file, "append the log here instead of standard error")->type_name("PATH");
    app.add_option("--trace", trace,
                   "print the plug-in's trace events (Linux): level 2 error to 5 verbose, flags 0x10 "
                   "handler base, 0x20 the rest")
        ->type_name("LEVEL,FLAGS");
    app.add_option("--handler-id", handler_id, "the plug-in's handler id [1]")->type_name("N");
    app.add_option("--handler-name", handler_name, "the plug-in's handler name [pop3-proxy]")->type_name("NAME");

    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        result.action = CommandLine::Action::Exit;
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
    const auto given = [&](const char* name) { return app.count(name) > 0; };
    Config& c = result.config;
    std::string error;
    if (given("--config")) {
        c.configFile = config_file;
        if (!LoadConfigFile(config_file, c, error)) return fail(error);
    }
    if (given("--listen") && !ParseHostPort(listen, false, c.listen, error)) return fail(error);
    if (given("--upstream") && !ParseHostPort(upstream, false, c.upstream, error)) return fail(error);
    if (given("--plugin")) c.pluginPath = plugin;
    if (given("--spool")) c.spoolFolder = spool;
    if (given("--memory-limit")) {
        if (!InRange(memory, 1, Limits::kMemoryKB, "--memory-limit", error)) return fail(error);
        c.memoryLimitKB = static_cast<uint32_t>(memory);
    }
    if (given("--keep-alive")) {
        if (!InRange(keep_alive, 0, Limits::kKeepAliveMs, "--keep-alive", error)) return fail(error);
        c.keepAliveMs = static_cast<uint32_t>(keep_alive);
    }
    if (given("--filter")) {
        c.filters.clear();
        for (const std::string& text : filters) {
            FilterRule rule;
            if (!ParseFilterRule(text, rule, error)) return fail(error);
            c.filters.push_back(rule);
        }
    }
    if (given("--scanner") && !ParseBackend(scanner, c.scanner, error)) return fail(error);
    if (given("--scanner-command")) c.scannerCommand = scanner_command;
    if (given("--scanner-arg")) c.scannerArgs = scanner_args;
    if (given("--clamd") && !ParseClamdAddress(clamd, c.clamd, error)) return fail(error);
    if (given("--scan-timeout")) {
        if (!InRange(scan_timeout, 1, Limits::kScanSeconds, "--scan-timeout", error)) return fail(error);
        c.scanTimeoutSeconds = static_cast<uint32_t>(scan_timeout);
    }
    if (given("--on-scan-error") && !ParsePolicy(on_error, c.onScanError, error)) return fail(error);
    if (given("--max-connections")) {
        if (!InRange(max_connections, 1, Limits::kConnections, "--max-connections", error)) return fail(error);
        c.maxConnections = static_cast<uint32_t>(max_connections);
    }
    if (given("--idle-timeout")) {
        if (!InRange(idle, 1, Limits::kIdleSeconds, "--idle-timeout", error)) return fail(error);
        c.idleTimeoutSeconds = static_cast<uint32_t>(idle);
    }
    if (given("--log-level") && !ParseLevel(level, c.logLevel, error)) return fail(error);
    if (given("--log-file")) c.logFile = log_file;
    if (given("--trace") && !ParseTraceRequest(trace, c.trace, error)) return fail(error);
    if (given("--handler-id")) {
        if (!InRange(handler_id, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max() - 10000, "--handler-id", error)) {
            return fail(error);
        }
        c.handlerId = static_cast<int32_t>(handler_id);
    }
    if (given("--handler-name")) c.handlerName = handler_name;
    if (!ValidateConfig(c, error)) return fail(error);
    return result;
}

}  // namespace host
