// The proxy's configuration: flags, the TOML file, and which wins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/config.h"
#include "host/platform/host_os.h"

namespace host {
namespace {

CommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "pop3-proxy");
    return ParseCommandLine(args);
}

Config MustParse(std::vector<std::string> args) {
    const CommandLine line = Parse(std::move(args));
    EXPECT_EQ(line.action, CommandLine::Action::Run) << line.message;
    return line.config;
}

class ConfigFile {
public:
    explicit ConfigFile(const std::string& text)
        : path_(std::filesystem::temp_directory_path() /
                ("pop3-proxy-config-" + std::to_string(host_os::ProcessId()) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)) + ".toml")) {
        std::ofstream(path_) << text;
    }
    ~ConfigFile() { std::filesystem::remove(path_); }
    std::string Path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

TEST(ConfigTest, NoFlagsGiveTheDefaultsAndOneFilterThatTakesEveryConnection) {
    const Config c = MustParse({});
    EXPECT_EQ(c.listen.Text(), "127.0.0.1:1110");
    EXPECT_EQ(c.upstream.Text(), "127.0.0.1:110");
    EXPECT_EQ(c.scanner, ScannerBackend::Builtin);
    EXPECT_EQ(c.onScanError, ScanErrorPolicy::Notice);  // fail closed
    EXPECT_FALSE(c.trace.enabled);
    ASSERT_EQ(c.EffectiveFilters().size(), 1u);
    EXPECT_EQ(c.EffectiveFilters()[0].port, 0);
    EXPECT_TRUE(c.EffectiveFilters()[0].program.empty());
}

TEST(ConfigTest, EveryFlagOfTheCommandLineContractIsTaken) {
    const Config c = MustParse({"--listen", "[::1]:0", "--upstream", "mail.example.test:995",
                                "--plugin", "/p/lib.so", "--spool", "/s", "--memory-limit", "2048",
                                "--keep-alive", "250", "--filter", "110", "--filter", "0:fetchmail",
                                "--scanner", "command", "--scanner-command", "/bin/scan",
                                "--scanner-arg=--no-summary", "--scanner-arg", "{}", "--clamd", "tcp:127.0.0.1:3310",
                                "--scan-timeout", "5", "--on-scan-error", "pass", "--max-connections", "7",
                                "--idle-timeout", "30", "--log-level", "debug", "--log-file", "/l.log",
                                "--trace", "5,0x30", "--handler-id", "42", "--handler-name", "h"});
    EXPECT_EQ(c.listen.host, "::1");
    EXPECT_EQ(c.listen.port, 0);
    EXPECT_EQ(c.listen.Text(), "[::1]:0");
    EXPECT_EQ(c.upstream.Text(), "mail.example.test:995");
    EXPECT_EQ(c.pluginPath, "/p/lib.so");
    EXPECT_EQ(c.spoolFolder, "/s");
    EXPECT_EQ(c.memoryLimitKB, 2048u);
    EXPECT_EQ(c.keepAliveMs, 250u);
    ASSERT_EQ(c.filters.size(), 2u);
    EXPECT_EQ(c.filters[0].port, 110);
    EXPECT_EQ(c.filters[1].program, "fetchmail");
    EXPECT_EQ(c.scanner, ScannerBackend::Command);
    EXPECT_EQ(c.scannerCommand, "/bin/scan");
    EXPECT_EQ(c.scannerArgs, (std::vector<std::string>{"--no-summary", "{}"}));
    EXPECT_FALSE(c.clamd.unixSocket);
    EXPECT_EQ(c.clamd.Text(), "tcp:127.0.0.1:3310");
    EXPECT_EQ(c.scanTimeoutSeconds, 5u);
    EXPECT_EQ(c.onScanError, ScanErrorPolicy::Pass);
    EXPECT_EQ(c.maxConnections, 7u);
    EXPECT_EQ(c.idleTimeoutSeconds, 30u);
    EXPECT_EQ(c.logLevel, LogLevel::Debug);
    EXPECT_EQ(c.logFile, "/l.log");
    EXPECT_TRUE(c.trace.enabled);
    EXPECT_EQ(c.trace.level, 5);
    EXPECT_EQ(c.trace.flags, 0x30u);
    EXPECT_EQ(c.handlerId, 42);
    EXPECT_EQ(c.handlerName, "h");
}

TEST(ConfigTest, BadFlagsAreRefusedWithExitCode2AndAReason) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1"},          {"--listen", "127.0.0.1:70000"}, {"--listen", ":110"},
        {"--upstream", "[::1:110"},         {"--memory-limit", "0"},         {"--memory-limit", "-5"},
        {"--keep-alive", "x"},              {"--filter", "abc"},             {"--filter", "110:"},
        {"--scanner", "magic"},             {"--scanner", "command"},        {"--clamd", "/run/clamd"},
        {"--on-scan-error", "ignore"},      {"--max-connections", "0"},      {"--idle-timeout", "0"},
        {"--log-level", "loud"},            {"--trace", "5"},                {"--trace", "9,0x30"},
        {"--handler-name", std::string(32, 'n')},                            {"--spool", std::string(201, 's')},
        {"--no-such-flag"},
    };
    for (const auto& args : cases) {
        const CommandLine line = Parse(args);
        EXPECT_EQ(line.action, CommandLine::Action::Exit) << args[0];
        EXPECT_EQ(line.exitCode, 2) << args[0];
        EXPECT_FALSE(line.message.empty()) << args[0];
    }
}

TEST(ConfigTest, HelpExitsWithZeroAndDocumentsTheFlagsAndTheLogLine) {
    const CommandLine line = Parse({"--help"});
    EXPECT_EQ(line.action, CommandLine::Action::Exit);
    EXPECT_EQ(line.exitCode, 0);
    for (const char* flag :
         {"--config", "--listen", "--upstream", "--plugin", "--spool", "--memory-limit", "--keep-alive",
          "--filter", "--scanner", "--scanner-command", "--scanner-arg", "--clamd", "--scan-timeout",
          "--on-scan-error", "--max-connections", "--idle-timeout", "--log-level", "--log-file", "--trace",
          "--handler-id", "--handler-name", "retr conn=", "unscanned:over-limit", "SIGHUP", "-ERR"}) {
        EXPECT_NE(line.message.find(flag), std::string::npos) << flag;
    }
}

TEST(ConfigTest, FilterRulesKeepColonsOfTheProgramPath) {
    struct Case {
        const char* text;
        uint16_t port;
        const char* program;
    } const cases[] = {
        {"0", 0, ""},
        {"110", 110, ""},
        {"110:fetchmail", 110, "fetchmail"},
        {"0:C:\\Program Files\\Mail\\mail.exe", 0, "C:\\Program Files\\Mail\\mail.exe"},
    };
    for (const Case& c : cases) {
        FilterRule rule;
        std::string error;
        ASSERT_TRUE(ParseFilterRule(c.text, rule, error)) << c.text << ": " << error;
        EXPECT_EQ(rule.port, c.port);
        EXPECT_EQ(rule.program, c.program);
    }
    FilterRule rule;
    std::string error;
    EXPECT_FALSE(ParseFilterRule("65536", rule, error));
    EXPECT_FALSE(ParseFilterRule(":x", rule, error));
}

TEST(ConfigTest, TheFileIsReadAndTheFlagsOverrideIt) {
    const ConfigFile file(R"(
listen = "127.0.0.1:2110"
upstream = "pop.example.test:110"
memory_limit_kb = 512
keep_alive_ms = 1500
filters = ["110:fetchmail", "995"]
max_connections = 3
log_level = "warn"
trace = "3,0x20"
handler_id = 9
[scanner]
backend = "clamd"
clamd = "unix:/run/clamd.sock"
timeout = 12
on_error = "pass"
)");
    const Config fromFile = MustParse({"--config", file.Path()});
    EXPECT_EQ(fromFile.configFile, file.Path());
    EXPECT_EQ(fromFile.listen.Text(), "127.0.0.1:2110");
    EXPECT_EQ(fromFile.upstream.Text(), "pop.example.test:110");
    EXPECT_EQ(fromFile.memoryLimitKB, 512u);
    EXPECT_EQ(fromFile.keepAliveMs, 1500u);
    ASSERT_EQ(fromFile.filters.size(), 2u);
    EXPECT_EQ(fromFile.filters[0].program, "fetchmail");
    EXPECT_EQ(fromFile.filters[1].port, 995);
    EXPECT_EQ(fromFile.maxConnections, 3u);
    EXPECT_EQ(fromFile.logLevel, LogLevel::Warn);
    EXPECT_EQ(fromFile.trace.level, 3);
    EXPECT_EQ(fromFile.handlerId, 9);
    EXPECT_EQ(fromFile.scanner, ScannerBackend::Clamd);
    EXPECT_EQ(fromFile.clamd.path, "/run/clamd.sock");
    EXPECT_EQ(fromFile.scanTimeoutSeconds, 12u);
    EXPECT_EQ(fromFile.onScanError, ScanErrorPolicy::Pass);

    const Config merged = MustParse({"--config", file.Path(), "--memory-limit", "64", "--filter", "0",
                                     "--scanner", "builtin"});
    EXPECT_EQ(merged.memoryLimitKB, 64u);
    ASSERT_EQ(merged.filters.size(), 1u);  // the flags' list replaces the file's
    EXPECT_EQ(merged.filters[0].port, 0);
    EXPECT_EQ(merged.scanner, ScannerBackend::Builtin);
    EXPECT_EQ(merged.upstream.Text(), "pop.example.test:110");  // untouched by the flags
}

TEST(ConfigTest, FileMistakesNameTheSettingOrTheLine) {
    struct Case {
        const char* text;
        const char* mention;
    } const cases[] = {
        {"lissten = \"x:1\"\n", "lissten"},
        {"memory_limit_kb = \"big\"\n", "memory_limit_kb"},
        {"memory_limit_kb = 0\n", "memory_limit_kb"},
        {"filters = [110]\n", "filters"},
        {"[scanner]\nbackend = \"x\"\n", "scanner"},
        {"[scanner]\ncolour = 1\n", "scanner.colour"},
        {"scanner = 3\n", "scanner"},
        {"listen = \n", ":1:"},
    };
    for (const Case& c : cases) {
        const ConfigFile file(c.text);
        const CommandLine line = Parse({"--config", file.Path()});
        EXPECT_EQ(line.exitCode, 2) << c.text;
        EXPECT_NE(line.message.find(c.mention), std::string::npos) << line.message;
    }
    const CommandLine missing = Parse({"--config", "/no/such/pop3-proxy.toml"});
    EXPECT_EQ(missing.exitCode, 2);
}

}  // namespace
}  // namespace host
