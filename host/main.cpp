// pop3-proxy: a POP3 proxy that runs every retrieved message past a scanner through
// the POP3 handler plug-in. See --help and host/README.md.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/call_pool.h"
#include "host/config.h"
#include "host/descriptors.h"
#include "host/host_services.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/platform/folders.h"
#include "host/platform/identity.h"
#include "host/platform/notify.h"
#include "host/platform/process.h"
#include "host/plugin_api.h"
#include "host/proxy.h"
#include "host/scanner.h"
#include "host/tls.h"
#include "host/spool_folder.h"
#include "host/trace_printer.h"

namespace {

using namespace host;

// The default spool's other store, claimed with the spool itself (ClaimOtherDefaultSpool).
std::string g_otherDefaultSpool;

// The folders left empty in the configuration: the instance's default spool folder and
// the default quarantine, the same at every start.
bool ChooseDefaultFolders(Config& config, std::string& error) {
    const host_os::StandardFolders standard = host_os::FindStandardFolders();
    if (config.spoolFolder.empty()) {
        const HostPort& first = config.listeners.front().address;
        const std::string instance =
            config.instance.empty() ? DefaultInstanceName(first.host, first.port) : config.instance;
        DefaultSpool spool =
            ChooseDefaultSpool(standard, instance, WorstCaseSpoolBytes(config.memoryLimitKB, config.maxConnections));
        config.spoolFolder = spool.folder;
        g_otherDefaultSpool = spool.other;
        Log(LogLevel::Notice, spool.line);
    }
    if (config.quarantineFolder.empty()) {
        config.quarantineFolder = DefaultQuarantineFolder(standard);
        if (config.quarantineFolder.empty()) {
            error =
                "no folder for the quarantine (no HOME nor XDG_STATE_HOME): give --quarantine DIR, or "
                "--quarantine none to keep no originals";
            return false;
        }
    }
    return true;
}

bool Quarantining(const Config& config) { return config.quarantineFolder != kNoQuarantine; }

QuarantineLimits LimitsOf(const Config& config) {
    return {uint64_t{config.quarantineMaxSizeMB} << 20, std::chrono::hours(24) * config.quarantineMaxAgeDays};
}

// The spool folder checked, locked for this process and cleared of the files an earlier
// run left behind; the quarantine folder checked like it and pruned.
bool PrepareSpool(Config& config, std::string& error) {
    if (!PreparePrivateFolder("spool folder", config.spoolFolder, error, kMaxSpoolFolderLength) ||
        !LockSpoolFolder(config.spoolFolder, error)) {
        return false;
    }
    const long removed = RemoveLeftoverSpoolFiles(config.spoolFolder, error);
    if (removed < 0) return false;
    Log(removed > 0 ? LogLevel::Warn : LogLevel::Info,
        LogLine("spool-cleaned").Add("folder", config.spoolFolder).Add("files", removed));
    if (!PrepareSpoolSubfolders(config.spoolFolder, error)) return false;
    if (!g_otherDefaultSpool.empty() && !ClaimOtherDefaultSpool(g_otherDefaultSpool, error)) return false;
    if (!Quarantining(config)) return true;
    if (!PreparePrivateFolder("quarantine folder", config.quarantineFolder, error, kMaxSpoolFolderLength)) {
        return false;
    }
    PruneQuarantine(config.quarantineFolder, LimitsOf(config), 0);
    return true;
}

// The /metrics endpoint, when --metrics asks for it: on a thread of its own, so that a
// scrape and the proxy never wait for each other. Started once the proxy listens, and
// kept through the shutdown so that a scraper sees the connections drain.
bool StartMetrics(const Config& config, MetricsServer& server, std::string& error) {
    if (config.metricsListen.empty()) return true;
    HostPort address;
    if (!ParseHostPort(config.metricsListen, false, address, error) || !server.Start(address, error)) return false;
    const asio::ip::tcp::endpoint local = server.LocalEndpoint();
    Log(LogLevel::Notice, LogLine("metrics")
                              .Add("address", HostPort{local.address().to_string(), local.port()}.Text())
                              .Add("path", "/metrics"));
    return true;
}

uint64_t fileLimit = host_os::kNoFileLimit;  // set at start, before any thread

// Whether max_connections fits under the descriptor limit (host/descriptors.h).
bool ConnectionsFit(uint32_t maxConnections, std::string& error) {
    return host::ConnectionsFit(maxConnections, fileLimit, error);
}

// A max_connections not given becomes what the descriptor limit allows.
void ResolveMaxConnections(Config& config) {
    if (!config.maxConnectionsGiven) config.maxConnections = MaxConnectionsFor(fileLimit);
}

// A scanner command is never run as root unless the configuration says it may.
bool RootMayScan(const Config& config, std::string& error) {
    if (!host_os::RunningAsRoot() || config.scanner != ScannerBackend::Command || config.scannerAsRoot) return true;
    error = "the scanner command " + config.scannerCommand +
            " would run as root: give --user NAME, or --scanner-as-root to allow it";
    return false;
}

// The user --user names, which the proxy becomes once its listeners are bound.
struct Becoming {
    bool drop = false;
    host_os::Identity identity;
};

bool LookUpUser(const Config& config, Becoming& out, std::string& error) {
    if (config.user.empty()) return true;
    if (!host_os::LookUpIdentity(config.user, config.group, out.identity, error)) {
        error = "--user " + config.user + ": " + error;
        return false;
    }
    if (!host_os::RunningAsRoot()) {
        error = "--user " + config.user + ": the proxy must be started as root to change its user";
        return false;
    }
    out.drop = true;
    return true;
}

// The spool and quarantine folders, made and judged for the user the proxy becomes: the
// missing ones are made for it while still root, then everything else (the checks that
// they are the proxy's own, the clean-up, a temporary spool) is done acting as that user.
bool PrepareSpoolFor(const Becoming& becoming, Config& config, std::string& error) {
    if (!becoming.drop) return PrepareSpool(config, error);
    const std::pair<const char*, const std::string*> folders[] = {{"spool folder", &config.spoolFolder},
                                                                  {"quarantine folder", &config.quarantineFolder}};
    for (const auto& [label, folder] : folders) {
        if (folder->empty() || *folder == kNoQuarantine) continue;
        std::error_code ignored;
        const std::string absolute = std::filesystem::absolute(*folder, ignored).lexically_normal().string();
        if (!host_os::MakeFoldersFor(absolute, becoming.identity, error)) {
            error = std::string(label) + " " + absolute + " cannot be made: " + error;
            return false;
        }
    }
    if (!host_os::ActAs(becoming.identity, error)) {
        error = "acting as " + becoming.identity.user + ": " + error;
        return false;
    }
    const bool prepared = PrepareSpool(config, error);
    std::string back;
    if (!host_os::ResumeRoot(back)) {
        error = "back to root after preparing the folders: " + back;
        return false;
    }
    return prepared;
}

// Once the listeners are bound: the configured user for good, and a warning for a root
// that stays root.
bool BecomeUser(const Config& config, const Becoming& becoming, std::string& error) {
    if (becoming.drop) {
        if (!host_os::DropPrivileges(becoming.identity, error)) {
            error = "cannot become user " + becoming.identity.user + ": " + error;
            return false;
        }
        Log(LogLevel::Notice, LogLine("user")
                                  .Add("user", becoming.identity.user)
                                  .Add("uid", becoming.identity.uid)
                                  .Add("gid", becoming.identity.gid));
    }
    if (!RootMayScan(config, error)) return false;
    if (host_os::RunningAsRoot()) {
        Log(LogLevel::Warn,
            LogLine("running-as-root")
                .Add("reason", "no --user given: a fault in the proxy or the plug-in would have root's rights"));
    }
    return true;
}

// The scanner tried once before any client comes: fail stops the start, warn goes on.
bool CheckScanner(const Config& config, std::string& error) {
    std::string problem;
    const std::unique_ptr<Scanner> scanner = MakeScanner(config);
    if (scanner->Check(problem)) {
        // The largest message held for a scan: one that the scanner would refuse for its
        // size goes by over_limit, unscanned. Said now, not at the first such message.
        const std::string refusal = scanner->RefusesSize(uint64_t{config.memoryLimitKB} * 1024);
        if (!refusal.empty()) Log(LogLevel::Warn, LogLine("scanner-limit").Add("reason", refusal));
        return true;
    }
    if (config.scannerCheck == Config::ScannerCheck::Warn) {
        Log(LogLevel::Warn, LogLine("scanner-check-failed").Add("reason", problem));
        return true;
    }
    error = problem + " (with --scanner-check warn the proxy starts anyway)";
    return false;
}

// --check-config: the checks of a start, made without serving: nothing is bound, no
// privilege given up, no folder made, no plug-in session begun. Every problem is
// printed, each with what would put it right; 0 when there is none, 2 otherwise.
int CheckConfiguration(Config config) {
    std::vector<std::string> problems;
    const auto check = [&problems](bool passed, const std::string& error, std::string_view fix = {}) {
        if (!passed) problems.push_back(error + (fix.empty() ? "" : " (" + std::string(fix) + ")"));
        return passed;
    };
    std::string error;
    fileLimit = host_os::RaiseFileLimit();  // as a start would, within this process only
    ResolveMaxConnections(config);
    check(ConnectionsFit(config.maxConnections, error), error);
    Becoming becoming;
    const bool userKnown = check(LookUpUser(config, becoming, error), error, "name an existing user, or start as root");
    // A scanner command runs as the --user once the proxy has become it.
    if (!becoming.drop) check(RootMayScan(config, error), error);

    // The folders as the user the proxy will be judges them; missing ones it would make.
    std::string acting;
    const bool actAs = userKnown && becoming.drop && host_os::ActAs(becoming.identity, acting);
    if (userKnown && becoming.drop) check(actAs, "acting as " + config.user + ": " + acting);
    // The folders a start would use: the instance's default spool and quarantine where none is given.
    if (check(ChooseDefaultFolders(config, error), error) &&
        check(CheckPrivateFolderAsIs("spool folder", config.spoolFolder, becoming.drop, error, kMaxSpoolFolderLength),
              error)) {
        check(CheckSpoolSubfolders(config.spoolFolder, error), error);
    }
    if (Quarantining(config) && !config.quarantineFolder.empty()) {
        check(CheckPrivateFolderAsIs("quarantine folder", config.quarantineFolder, becoming.drop, error), error);
    }
    if (actAs && !host_os::ResumeRoot(acting)) check(false, "back to root: " + acting);

    if (!config.tlsCert.empty()) {
        const bool loaded = MakeTlsServerContext({config.tlsCert, config.tlsKey}, error) != nullptr;
        check(loaded, "TLS towards clients: " + error,
              "tls_cert: a readable PEM chain, the proxy's certificate first; tls_key: its own key, mode 600");
    }
    if (config.upstreamTls != UpstreamTls::None) {
        const bool loaded = MakeTlsClientContext({config.upstreamCa, !config.upstreamInsecure}, error) != nullptr;
        check(loaded, "TLS towards the server: " + error, "upstream_ca: a readable PEM file of CA certificates");
    }
    PluginLibrary plugin;
    if (plugin.Load(config.pluginPath, error)) {
        plugin.Unload();
    } else {
        check(false, "the plug-in does not load: " + error,
              "install it there, or leave plugin unset to use the installed one");
    }
    std::string problem;
    const std::unique_ptr<Scanner> scanner = MakeScanner(config);
    if (scanner->Check(problem)) {
        // A message the scanner refuses for its size goes by over_limit, unscanned: say so
        // when that starts below the memory limit.
        const std::string refusal = scanner->RefusesSize(uint64_t{config.memoryLimitKB} * 1024);
        if (!refusal.empty()) {
            std::printf("warning: %s\n", refusal.c_str());  // the text says what to change
        }
    } else {
        const std::string_view fix =
            config.scanner == ScannerBackend::Clamd
                ? "start clamd (systemctl start clamav-daemon) or set scanner.clamd to its socket"
                : "install the program or set scanner.command to its path";
        if (config.scannerCheck == Config::ScannerCheck::Warn) {
            std::printf("warning: %s (%s; scanner_check = \"warn\": the proxy starts anyway)\n", problem.c_str(),
                        std::string(fix).c_str());
        } else {
            check(false, problem, std::string(fix) + ", or scanner_check = \"warn\" to start anyway");
        }
    }
    if (problems.empty()) {
        std::printf("configuration OK\n");
        return 0;
    }
    for (const std::string& p : problems) std::fprintf(stderr, "pop3-proxy: %s\n", p.c_str());
    std::fprintf(stderr, "pop3-proxy: %zu problem%s in the configuration\n", problems.size(),
                 problems.size() == 1 ? "" : "s");
    return 2;
}

// What SIGHUP puts in force: the file read again, the same flags applied over it.
void Reload(const std::vector<std::string>& args, const Config& running, HostServices& services, Proxy& proxy) {
    CommandLine reread = ParseCommandLine(args);
    if (reread.action != CommandLine::Action::Run) {
        Log(LogLevel::Error, LogLine("reload-failed").Add("reason", reread.message));
        return;
    }
    auto config = std::make_shared<Config>(std::move(reread.config));
    // Settings fixed for the process keep their running values.
    const std::vector<std::string> fixed = KeepFixedSettings(running, *config);
    if (!fixed.empty()) {
        std::string names;
        for (const std::string& name : fixed) names += (names.empty() ? "" : ",") + name;
        Log(LogLevel::Warn, LogLine("reload-ignored").Add("settings", names).Add("reason", "they need a restart"));
    }
    // The running values may not fit what the file asks for now (notice without the quarantine).
    std::string error;
    ResolveMaxConnections(*config);
    if (!ValidateConfig(*config, error) || !ConnectionsFit(config->maxConnections, error) ||
        !RootMayScan(*config, error)) {
        Log(LogLevel::Error, LogLine("reload-failed").Add("reason", error));
        return;
    }
    // New connections get the new certificate; files that do not work keep the old one.
    std::shared_ptr<TlsContext> serverTls = ReloadServerTls(*config, proxy.ServerTls());
    std::shared_ptr<TlsContext> upstreamTls = proxy.UpstreamTlsContext();
    if (config->upstreamTls != UpstreamTls::None) {
        if (auto made = MakeTlsClientContext({config->upstreamCa, !config->upstreamInsecure}, error)) {
            upstreamTls = std::move(made);
        } else if (upstreamTls == nullptr) {
            Log(LogLevel::Error, LogLine("reload-failed").Add("reason", "upstream TLS: " + error));
            return;
        } else {
            Log(LogLevel::Error, LogLine("tls-reload-failed").Add("side", "server").Add("reason", error));
        }
    }
    Logger::Instance().SetLevel(config->logLevel);
    services.Apply(*config, MakeScanner(*config));
    proxy.UseTls(std::move(serverTls), std::move(upstreamTls));
    proxy.UseConfig(config);
    Log(LogLevel::Notice, LogLine("reloaded")
                              .Add("filters", config->EffectiveFilters().size())
                              .Add("memory_limit_kb", config->memoryLimitKB)
                              .Add("keep_alive_ms", config->keepAliveMs));
}

int Serve(const std::vector<std::string>& args, Config config) {
    Logger& logger = Logger::Instance();
    logger.SetLevel(config.logLevel);
    std::string error;
    if (!config.logFile.empty() && !logger.OpenFile(config.logFile, error)) {
        std::fprintf(stderr, "pop3-proxy: %s\n", error.c_str());
        return 1;
    }
    if (config.logFile.empty() && config.logOutput == Config::LogOutput::Syslog) logger.UseSystemLog();
    fileLimit = host_os::RaiseFileLimit();
    ResolveMaxConnections(config);
    Becoming becoming;
    if (!ConnectionsFit(config.maxConnections, error) || !LookUpUser(config, becoming, error)) {
        Log(LogLevel::Error, LogLine("start-failed").Add("reason", error));
        return 1;
    }
    if (!ChooseDefaultFolders(config, error) || !PrepareSpoolFor(becoming, config, error)) {
        Log(LogLevel::Error, LogLine("spool-failed").Add("reason", error));
        return 1;
    }
    const bool tracing = config.trace.enabled && StartTracePrinter(config.trace, error);
    if (config.trace.enabled && !tracing) Log(LogLevel::Warn, LogLine("trace-unavailable").Add("reason", error));

    // TLS is set up before anything else starts: a bad certificate stops the start.
    std::shared_ptr<TlsContext> serverTls, upstreamTls;
    if (!config.tlsCert.empty()) {
        serverTls = MakeTlsServerContext({config.tlsCert, config.tlsKey}, error);
        if (!serverTls) {
            Log(LogLevel::Error, LogLine("tls-failed").Add("side", "client").Add("reason", error));
            return 1;
        }
    }
    if (config.upstreamTls != UpstreamTls::None) {
        upstreamTls = MakeTlsClientContext({config.upstreamCa, !config.upstreamInsecure}, error);
        if (!upstreamTls) {
            Log(LogLevel::Error, LogLine("tls-failed").Add("side", "server").Add("reason", error));
            return 1;
        }
        if (config.upstreamInsecure) {
            Log(LogLevel::Warn, LogLine("upstream-insecure")
                                    .Add("upstream", config.upstream.Text())
                                    .Add("reason", "the server's certificate is not verified (--upstream-insecure)"));
        }
    }

    HostServices services;
    services.SetSpoolFolder(config.spoolFolder, true);
    services.SetQuarantineFolder(Quarantining(config) ? config.quarantineFolder : std::string());
    services.Apply(config, MakeScanner(config));
    services.Install();

    PluginLibrary plugin;
    if (!plugin.Load(config.pluginPath, error)) {
        Log(LogLevel::Error, LogLine("plugin-load-failed").Add("reason", error));
        if (tracing) StopTracePrinter();
        return 1;
    }
    HandlerIdentity identity{};
    identity.id = config.handlerId;
    config.handlerName.copy(identity.name, sizeof identity.name - 1);
    const int32_t init = plugin.Api().Init(HostServices::Table(), &identity);
    if (init != 0) Log(LogLevel::Warn, LogLine("plugin-init").Add("result", init));

    const auto running = std::make_shared<const Config>(config);
    int status = 0;
    {
        Proxy proxy(plugin.Api(), running);
        proxy.UseTls(serverTls, upstreamTls);
        proxy.onReload = [&] { Reload(args, *running, services, proxy); };
        proxy.HandleSignals();  // before "listening on" and READY=1: a stop right after them drains
        Log(LogLevel::Notice, LogLine("start")
                                  .Add("plugin", plugin.Where().empty() ? "(beside the proxy)" : plugin.Where())
                                  .Add("upstream", config.upstream.Text())
                                  .Add("spool", config.spoolFolder)
                                  .Add("quarantine", config.quarantineFolder)
                                  .Add("scanner", config.scanner == ScannerBackend::Builtin   ? "builtin"
                                                  : config.scanner == ScannerBackend::Command ? "command"
                                                                                              : "clamd"));
        MetricsServer metrics;
        if (!proxy.Listen(error) || !StartMetrics(config, metrics, error)) {
            Log(LogLevel::Error, LogLine("listen-failed").Add("reason", error));
            status = 1;
        } else if (!BecomeUser(config, becoming, error) || !CheckScanner(config, error)) {
            Log(LogLevel::Error, LogLine("start-failed").Add("reason", error));
            status = 1;
        } else {
            host_os::NotifyReady();
            proxy.Run(true);
            host_os::NotifyStopping();  // sent once: the proxy's shutdown may have said so already
        }
        host_os::KillChildren();  // nothing of a scan outlives the proxy
    }
    plugin.Api().Exit();  // every session has been freed by now
    plugin.Unload();
    if (tracing) StopTracePrinter();
    Log(LogLevel::Notice, LogLine("stopped").Add("status", status));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, and before any thread.
    host_os::ProtectStandardStreams();
    host_os::IgnoreBrokenPipes();
    host_os::TuneMemory();
    std::vector<std::string> args(argv, argv + argc);
    CommandLine command = ParseCommandLine(args);
    if (command.action == CommandLine::Action::Exit) {
        std::fputs(command.message.c_str(), command.exitCode == 0 ? stdout : stderr);
        if (command.checkOnly && command.exitCode != 0) {
            std::fputs(
                "pop3-proxy: put right the setting named above (pop3-proxy --help lists every flag and key "
                "with its values and default); nothing else was checked\n",
                stderr);
        }
        return command.exitCode;
    }
    try {
        if (command.checkOnly) return CheckConfiguration(command.config);
        return Serve(args, std::move(command.config));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pop3-proxy: %s\n", e.what());
        return 1;
    }
}
