// The proxy's configuration: flags, the TOML file, and which wins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/config.h"
#include "host/descriptors.h"
#include "host/platform/process.h"
#include "host/tls.h"

namespace host {
namespace {

// Puts a program name in front of the arguments, in the place argv[0] has on a real command line,
// so a test lists just the flags. Nothing is asserted here: tests that expect a refusal call it
// directly and look at the action, exit code and message themselves.
CommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "pop3-proxy");
    return ParseCommandLine(args);
}

// For command lines that are meant to be accepted. The check is an EXPECT because an ASSERT cannot
// be used in a function that returns a value; after a refusal the test goes on with whatever
// config the line holds, and the refusal's message is printed with the first failure.
Config MustParse(std::vector<std::string> args) {
    const CommandLine line = Parse(std::move(args));
    EXPECT_EQ(line.action, CommandLine::Action::Run) << line.message;
    return line.config;
}

// A TOML file on disk for as long as the object lives. Declare it before the Parse or MustParse
// that names its path and keep it in scope until that call returns, since the destructor deletes
// the file.
class ConfigFile {
public:
    // The name joins the process id, which keeps test processes running side by side apart, with
    // the object's own address, which keeps two files alive at once in one test apart. An address
    // used again in a later loop pass is no trouble, as the earlier file has been removed by then.
    explicit ConfigFile(const std::string& text)
        : path_(std::filesystem::temp_directory_path() /
                ("pop3-proxy-config-" + std::to_string(host_os::ProcessId()) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)) + ".toml")) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. A
        // named stream would have to be closed before the parser opens the path, or the parser
        // might see an empty file.
        std::ofstream(path_) << text;
    }
    ~ConfigFile() { std::filesystem::remove(path_); }
    std::string Path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Pins the values that hold when neither a flag nor a file says anything; a changed default must
// be changed here too. The size checks are ASSERTs because the lines after them index into the
// list.
TEST(ConfigTest, NoFlagsGiveTheDefaultsAndOneFilterThatTakesEveryConnection) {
    const Config c = MustParse({});
    ASSERT_EQ(c.listeners.size(), 1u);
    EXPECT_EQ(c.listeners[0].address.Text(), "127.0.0.1:1110");
    EXPECT_FALSE(c.listeners[0].tls);
    EXPECT_EQ(c.upstream.Text(), "127.0.0.1:110");
    EXPECT_EQ(c.upstreamTls, UpstreamTls::None);
    EXPECT_EQ(c.UpstreamPeerName(), "127.0.0.1");
    EXPECT_FALSE(c.upstreamInsecure);
    EXPECT_EQ(c.scanner, ScannerBackend::Builtin);
    EXPECT_EQ(c.onScanError, ScanErrorPolicy::RetryLater);  // nothing delivered, nothing lost
    EXPECT_TRUE(c.quarantineFolder.empty());
    EXPECT_EQ(c.top, TopPolicy::Scan);
    EXPECT_EQ(c.overLimit, OverLimitPolicy::Pass);
    EXPECT_EQ(c.memoryLimitKB, kDefaultMemoryLimitKB);
    EXPECT_EQ(c.keepAliveMs, kDefaultKeepAliveMs);
    EXPECT_FALSE(c.trace.enabled);
    // No filter was given, yet the effective list holds one rule: port 0 and an empty program, the
    // pair that sets no restriction. Code that walks the filters therefore has a rule to work with
    // even in a bare setup.
    ASSERT_EQ(c.EffectiveFilters().size(), 1u);
    EXPECT_EQ(c.EffectiveFilters()[0].port, 0);
    EXPECT_TRUE(c.EffectiveFilters()[0].program.empty());
}

TEST(ConfigTest, EveryFlagOfTheCommandLineContractIsTaken) {
    // The arguments also cover the forms a value can take. "--scanner-arg=--no-summary" uses the
    // equals sign because the value itself begins with dashes, while the next --scanner-arg takes
    // its value as a separate word. --filter and --scanner-arg are repeated to show that they add
    // to a list, and --trace packs a level and hexadecimal flags into one value.
    const Config c = MustParse({"--listen",
                                "[::1]:0",
                                "--upstream",
                                "mail.example.test:995",
                                "--plugin",
                                "/p/lib.so",
                                "--spool",
                                "/s",
                                "--memory-limit",
                                "2048",
                                "--keep-alive",
                                "250",
                                "--filter",
                                "110",
                                "--filter",
                                "0:fetchmail",
                                "--scanner",
                                "command",
                                "--scanner-command",
                                "/bin/scan",
                                "--scanner-arg=--no-summary",
                                "--scanner-arg",
                                "{}",
                                "--clamd",
                                "tcp:127.0.0.1:3310",
                                "--scan-timeout",
                                "5",
                                "--on-scan-error",
                                "pass",
                                "--max-connections",
                                "7",
                                "--idle-timeout",
                                "30",
                                "--log-level",
                                "debug",
                                "--log-file",
                                "/l.log",
                                "--trace",
                                "5,0x30",
                                "--handler-id",
                                "42",
                                "--handler-name",
                                "h",
                                "--quarantine",
                                "/q",
                                "--top",
                                "refuse",
                                "--over-limit",
                                "retry-later"});
    ASSERT_EQ(c.listeners.size(), 1u);
    // The brackets belong to the written form alone: the host is stored as ::1, and Text() puts
    // them back so that the colons of the address cannot be confused with the one before the port.
    // Port 0 is accepted for a listener.
    EXPECT_EQ(c.listeners[0].address.host, "::1");
    EXPECT_EQ(c.listeners[0].address.port, 0);
    EXPECT_EQ(c.listeners[0].address.Text(), "[::1]:0");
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
    // Order matters, because these become arguments of a command: the list must come out as it was
    // given, whichever of the two spellings was used.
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
    EXPECT_EQ(c.quarantineFolder, "/q");
    EXPECT_EQ(c.top, TopPolicy::Refuse);
    EXPECT_EQ(c.overLimit, OverLimitPolicy::RetryLater);
}

// Covers the choices that the default and all-flags tests leave out, one parse for each, so a
// renamed choice word fails on its own line. Where the choice is also the default, as with "--top
// scan", the point is that the word is accepted.
TEST(ConfigTest, EachChoiceOfThePoliciesIsTaken) {
    EXPECT_EQ(MustParse({"--on-scan-error", "retry-later"}).onScanError, ScanErrorPolicy::RetryLater);
    EXPECT_EQ(MustParse({"--on-scan-error", "notice", "--quarantine", "/q"}).onScanError, ScanErrorPolicy::Notice);
    EXPECT_EQ(MustParse({"--on-scan-error", "pass"}).onScanError, ScanErrorPolicy::Pass);
    EXPECT_EQ(MustParse({"--top", "scan"}).top, TopPolicy::Scan);
    EXPECT_EQ(MustParse({"--over-limit", "pass"}).overLimit, OverLimitPolicy::Pass);
    EXPECT_EQ(MustParse({"--scanner", "clamd"}).scanner, ScannerBackend::Clamd);
    EXPECT_EQ(MustParse({"--log-level", "error"}).logLevel, LogLevel::Error);
}

TEST(ConfigTest, BadFlagsAreRefusedWithExitCode2AndAReason) {
    // Each row is refused for one reason. Some values are malformed, such as an address without a
    // port or an unclosed bracket; some are out of range, such as port 70000 or trace level 9;
    // some are one character too long, such as the handler name of 32 and the folders of 201.
    // "--scanner command" is well formed but lacks the command it needs. "0x-5" guards against a
    // number parser that drops the prefix and then takes a minus sign.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", ":110"},
        {"--upstream", "[::1:110"},
        {"--memory-limit", "0"},
        {"--memory-limit", "-5"},
        {"--keep-alive", "x"},
        {"--filter", "abc"},
        {"--filter", "110:"},
        {"--scanner", "magic"},
        {"--scanner", "command"},
        {"--clamd", "/run/clamd"},
        {"--on-scan-error", "ignore"},
        {"--max-connections", "0"},
        {"--idle-timeout", "0"},
        {"--log-level", "loud"},
        {"--trace", "5"},
        {"--trace", "9,0x30"},
        {"--handler-name", std::string(32, 'n')},
        {"--spool", std::string(201, 's')},
        {"--no-such-flag"},
        {"--top", "all"},
        {"--over-limit", "notice"},
        {"--keep-alive", "0x-5"},
        {"--handler-id", "2147483647"},  // the filter block's number overflows
        {"--quarantine", std::string(201, 'q')},
        {"--upstream-tls", "tls"},
        {"--listen-tls", "995"},
    };
    // The first argument labels a failure. All three results count: the caller must stop, the exit
    // code must be 2 and not help's 0, and there must be a text to print.
    for (const auto& args : cases) {
        const CommandLine line = Parse(args);
        EXPECT_EQ(line.action, CommandLine::Action::Exit) << args[0];
        EXPECT_EQ(line.exitCode, 2) << args[0];
        EXPECT_FALSE(line.message.empty()) << args[0];
    }
}

TEST(ConfigTest, HelpExitsWithZeroAndDocumentsTheFlagsAndTheLogLine) {
    // Help travels in the same message field as an error does, so the exit code is what tells the
    // two apart.
    const CommandLine line = Parse({"--help"});
    EXPECT_EQ(line.action, CommandLine::Action::Exit);
    EXPECT_EQ(line.exitCode, 0);
    // A plain substring search: "--upstream" would also be found inside "--upstream-tls". The test
    // over the settings table is stricter, as it looks for each flag with a space after it. The
    // last entries are no flags but pieces of the log line, the reload signal and the error reply
    // that the help has to explain.
    for (const char* flag : {"--config",
                             "--listen",
                             "--listen-tls",
                             "--tls-cert",
                             "--tls-key",
                             "--upstream-tls",
                             "--upstream-ca",
                             "--upstream-name",
                             "--upstream-insecure",
                             "--upstream",
                             "--plugin",
                             "--spool",
                             "--memory-limit",
                             "--keep-alive",
                             "--filter",
                             "--scanner",
                             "--scanner-command",
                             "--scanner-arg",
                             "--clamd",
                             "--scan-timeout",
                             "--on-scan-error",
                             "--max-connections",
                             "--idle-timeout",
                             "--log-level",
                             "--log-file",
                             "--trace",
                             "--handler-id",
                             "--handler-name",
                             "--quarantine",
                             "--top",
                             "--over-limit",
                             "retr conn=",
                             "unscanned:over-limit",
                             "SIGHUP",
                             "-ERR"}) {
        EXPECT_NE(line.message.find(flag), std::string::npos) << flag;
    }
}

TEST(ConfigTest, CheckConfigAndVersionAreTakenBesideTheSettings) {
    for (const char* flag : {"-t", "--check-config"}) {
        // A check still comes back as Run, because the settings parsed and the caller has a config
        // to examine; checkOnly is what must keep it from going on to serve. The extra flag shows
        // that the check does not swallow the settings beside it.
        const CommandLine line = Parse({flag, "--max-connections", "7"});
        EXPECT_EQ(line.action, CommandLine::Action::Run) << flag;
        EXPECT_TRUE(line.checkOnly) << flag;
        EXPECT_EQ(line.config.maxConnections, 7u);
    }
    EXPECT_FALSE(Parse({}).checkOnly);
    // A value that does not parse still says it was a check, so that the check's words follow.
    const CommandLine bad = Parse({"-t", "--max-connections", "0"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.checkOnly);
    const CommandLine version = Parse({"--version"});
    EXPECT_EQ(version.action, CommandLine::Action::Exit);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.message, VersionText() + "\n");
    // The version macro is pasted between two literals, so it has to be a string literal itself.
    // Only the start of the text is compared, which leaves what follows the plug-in's name free to
    // vary.
    EXPECT_TRUE(VersionText().starts_with("pop3-proxy " KYPH_PROJECT_VERSION "\nplug-in libpop3handler "))
        << VersionText();
}

// Just the first colon separates port from program. In "0:C:\Program Files\Mail\mail.exe" the port
// is 0 and the rest, drive colon included, is the program; splitting at the last colon would cut
// the path apart.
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
        // Made anew for each case, so a port or program left by the previous row cannot make this
        // one pass.
        FilterRule rule;
        std::string error;
        ASSERT_TRUE(ParseFilterRule(c.text, rule, error)) << c.text << ": " << error;
        EXPECT_EQ(rule.port, c.port);
        EXPECT_EQ(rule.program, c.program);
    }
    FilterRule rule;
    std::string error;
    // 65536 is one more than a 16-bit port can hold and must be refused, not wrapped round to 0,
    // which would turn it into a rule for any port. In ":x" the port is missing, and an empty port
    // does not count as 0 either.
    EXPECT_FALSE(ParseFilterRule("65536", rule, error));
    EXPECT_FALSE(ParseFilterRule(":x", rule, error));
}

TEST(ConfigTest, TheFileIsReadAndTheFlagsOverrideIt) {
    // Keys that belong to no table have to stand above [scanner], since in TOML each key after a
    // table header belongs to that table. The values differ from the defaults, so a key that was
    // silently ignored shows up below.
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
    ASSERT_EQ(fromFile.listeners.size(), 1u);
    EXPECT_EQ(fromFile.listeners[0].address.Text(), "127.0.0.1:2110");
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

    // Shows the two ways a flag wins. A single value is replaced, 512 by 64; a list is replaced as
    // a whole, so the file's two filters give way to the one on the command line and are not
    // joined with it.
    const Config merged =
        MustParse({"--config", file.Path(), "--memory-limit", "64", "--filter", "0", "--scanner", "builtin"});
    EXPECT_EQ(merged.memoryLimitKB, 64u);
    ASSERT_EQ(merged.filters.size(), 1u);  // the flags' list replaces the file's
    EXPECT_EQ(merged.filters[0].port, 0);
    EXPECT_EQ(merged.scanner, ScannerBackend::Builtin);
    EXPECT_EQ(merged.upstream.Text(), "pop.example.test:110");  // untouched by the flags
}

// An operator has to find the mistake from the message alone, so each row pairs a bad file with a
// text the message must contain: the name of the setting, or ":1:" for the line when the TOML
// itself does not parse and there is no setting to name.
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
        {"top = \"all\"\n", "'top' must be scan or refuse"},
        {"over_limit = 1\n", "over_limit"},
        {"on_scan_error = \"pass\"\n[scanner]\non_error = \"pass\"\n", "the same setting"},
        {"[top]\n", "top"},
        {"upstream_insecure = \"yes\"\n", "'upstream_insecure' must be true or false"},
        {"listen_tls = [995]\n", "listen_tls"},
        {"listen = []\n", "nothing to listen on"},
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

// Each kind of bad path needs its own words, because the remedy differs: name the file inside the
// folder, correct the path, or change the permissions. A good --listen goes with every case to
// show that valid flags do not make up for a config file that cannot be read.
TEST(ConfigTest, AConfigThatIsNoReadableFileIsRefusedNamingThePathAndTheFix) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pop3-proxy-config-folder-" + std::to_string(host_os::ProcessId()));
    std::filesystem::create_directories(folder);
    const ConfigFile unreadable("listen = [\"127.0.0.1:1110\"]\n");
    // Permissions are taken away after the file was written; they are given back at the end,
    // before the object's destructor removes the file.
    std::filesystem::permissions(unreadable.Path(), std::filesystem::perms::none);
    // Root reads it all the same, as may a Windows account: then that case says nothing.
    std::FILE* opened = std::fopen(unreadable.Path().c_str(), "rb");
    const bool canBeUnreadable = opened == nullptr;
    if (opened != nullptr) std::fclose(opened);

    // The path is an owned string, unlike the literals of the other tables, because these paths
    // are put together at run time and a pointer into a temporary would dangle.
    struct Case {
        std::string path;
        const char* mention;
    };
    std::vector<Case> cases = {
        {folder.string(), "is a folder, not a file; give the TOML file itself"},
        {(folder / "missing.toml").string(), "no such file"},
    };
    if (canBeUnreadable) cases.push_back({unreadable.Path(), "make it readable by the proxy's user"});
#ifndef _WIN32
    cases.push_back({"/dev/null", "is not a regular file"});
#endif
    // The loop uses EXPECT throughout, so a failed case does not return early and the clean-up
    // after it still runs. Keep it that way when adding checks.
    for (const Case& c : cases) {
        const CommandLine line = Parse({"--config", c.path, "--listen", "127.0.0.1:1110"});
        EXPECT_EQ(line.action, CommandLine::Action::Exit) << c.path;
        EXPECT_EQ(line.exitCode, 2) << c.path;
        EXPECT_NE(line.message.find("--config " + c.path + ": "), std::string::npos) << line.message;
        EXPECT_NE(line.message.find(c.mention), std::string::npos) << line.message;
    }
    std::filesystem::permissions(unreadable.Path(), std::filesystem::perms::owner_all);
    std::filesystem::remove_all(folder);
}

// Holds the settings table, the help text and the parser together. A new row is covered without
// touching this test, and it fails here if its flag or key is used twice, is missing from the
// help, or shows a default its own flag would not accept.
TEST(ConfigTest, EveryRowHasAFlagAKeyAndHelpAndItsDefaultIsWhatTheFlagTakes) {
    const std::string help = Parse({"--help"}).message;
    // The sets hold views, not copies, and keys is read once more after the loop, so the text
    // behind the table's keys has to outlive the loop.
    std::set<std::string_view> flags, keys;
    for (const Setting& s : Settings()) {
        EXPECT_TRUE(s.flag.starts_with("--")) << s.key;
        EXPECT_FALSE(s.key.empty()) << s.flag;
        EXPECT_FALSE(s.help.empty()) << s.flag;
        EXPECT_TRUE(flags.insert(s.flag).second) << "flag given twice: " << s.flag;
        EXPECT_TRUE(keys.insert(s.key).second) << "key given twice: " << s.key;
        EXPECT_NE(help.find(std::string(s.flag) + " "), std::string::npos) << s.flag;
        // "scanner.on_error" becomes "on_error", as it is written below its table header. A key
        // without a dot stays whole: find returns npos, and adding 1 to that wraps to 0.
        const std::string_view bare = s.key.substr(s.key.find('.') + 1);  // within its table
        EXPECT_NE(help.find("  " + std::string(bare) + " = "), std::string::npos) << s.key;
        if (s.field.type == SettingType::Integer) {
            EXPECT_LT(s.low, s.high) << s.key;
        }
        // The default shown in the help is one the flag takes, and gives Config{}'s value.
        const std::string shown = s.field.show(Config{});
        // An empty default has nothing to show in brackets, and a list's shown text is not one
        // value that could be handed back to the flag, so the round trip is left out for both.
        if (shown.empty() || s.field.type == SettingType::List) continue;
        EXPECT_NE(help.find("[" + shown + "]"), std::string::npos) << s.flag;
        EXPECT_EQ(s.field.show(MustParse({std::string(s.flag), shown})), shown) << s.flag;
    }
    EXPECT_TRUE(keys.contains("scanner.on_error"));
}

// Not given, max_connections is what the descriptor limit allows (put in at start): always a
// number the limit holds, growing with it, within the setting's bounds.
TEST(ConfigTest, MaxConnectionsUnsetIsWhatTheDescriptorLimitAllows) {
    // A separate flag records whether the number was given, since the number alone cannot tell a
    // chosen value from one still to be worked out from the limit.
    EXPECT_FALSE(MustParse({}).maxConnectionsGiven);
    const Config given = MustParse({"--max-connections", "7"});
    EXPECT_TRUE(given.maxConnectionsGiven);
    EXPECT_EQ(given.maxConnections, 7u);
    EXPECT_EQ(Parse({"--max-connections", "0"}).exitCode, 2);
    EXPECT_NE(Parse({"--help"}).message.find("[from the descriptor limit"), std::string::npos);

    EXPECT_EQ(MaxConnectionsFor(host_os::kNoFileLimit), kMaxConnectionsWithoutFileLimit);
    EXPECT_EQ(MaxConnectionsFor(65536), 21322u);  // (65536 - 256 scans x 6 - 32) / 3
    // Undivided by any cap, 2^40 descriptors would allow over 366 thousand million connections,
    // more than 32 bits hold, so the result has to be held to the setting's upper bound before it
    // is narrowed.
    EXPECT_EQ(MaxConnectionsFor(uint64_t{1} << 40), kMaxConnectionsSetting);
    uint32_t previous = 0;
    // The limits must stay in ascending order, as each result is compared with the one before. By
    // the figures above, 41 is 32 + 6 + 3, room for one connection with its scan, and 2336 is 32 +
    // 256 x (6 + 3), where 256 connections and 256 scans just fit; the values on either side catch
    // a step down where the formula changes. Below 41 the answer must still be at least 1.
    for (const uint64_t limit : {0, 16, 40, 41, 100, 256, 1024, 2335, 2336, 2337, 4096, 20000, 65536, 1048576}) {
        SCOPED_TRACE(limit);
        const uint32_t allowed = MaxConnectionsFor(limit);
        EXPECT_GE(allowed, 1u);
        EXPECT_GE(allowed, previous);
        previous = allowed;
        // Wherever one connection with a scan fits, the default does.
        std::string error;
        if (limit >= 41) {
            EXPECT_TRUE(ConnectionsFit(allowed, limit, error)) << error;
        }
    }
    std::string error;
    EXPECT_FALSE(ConnectionsFit(300, 256, error));
    EXPECT_EQ(error,
              "max_connections 300 needs about 2168 file descriptors; the limit is 256 "
              "(raise it with ulimit -n or LimitNOFILE=)");
}

TEST(ConfigTest, TheFileHelpsKeyListIsAValidFile) {
    // Each line of the list is "KEY = VALUE  --FLAG"; without the flags it is a file.
    std::istringstream help(Parse({"--help"}).message);
    std::string file, line;
    bool inList = false;
    // Collects the lines after the "Configuration file" heading up to the first blank one. A line
    // without a flag, such as a table header, is kept whole, because find then returns npos and
    // substr takes everything. A blank line right after the heading would leave the text empty,
    // which the ASSERT below catches.
    while (std::getline(help, line)) {
        if (line.starts_with("Configuration file")) {
            inList = true;
        } else if (inList && line.empty()) {
            break;
        } else if (inList) {
            file += line.substr(0, line.find(" --")) + "\n";
        }
    }
    ASSERT_NE(file.find("[scanner]"), std::string::npos) << file;
    const ConfigFile written(file);
    Config c;
    std::string error;
    // The file is loaded directly and not through Parse, so the result depends on the listed keys
    // and values alone.
    EXPECT_TRUE(LoadConfigFile(written.Path(), c, error)) << error << "\n" << file;
}

TEST(ConfigTest, TheNewPoliciesAreReadFromTheFileUnderEitherKey) {
    const ConfigFile top(
        "quarantine = \"/var/q\"\non_scan_error = \"notice\"\ntop = \"refuse\"\nover_limit = \"retry-later\"\n");
    const Config c = MustParse({"--config", top.Path()});
    EXPECT_EQ(c.quarantineFolder, "/var/q");
    EXPECT_EQ(c.onScanError, ScanErrorPolicy::Notice);
    EXPECT_EQ(c.top, TopPolicy::Refuse);
    EXPECT_EQ(c.overLimit, OverLimitPolicy::RetryLater);
    EXPECT_EQ(MustParse({"--config", top.Path(), "--on-scan-error", "pass"}).onScanError, ScanErrorPolicy::Pass);

    // The same setting under its other key, inside the table. The flag has to override both
    // spellings; the second parse, without the flag, shows that the file's value was really read.
    const ConfigFile section("[scanner]\non_error = \"retry-later\"\n");
    EXPECT_EQ(MustParse({"--config", section.Path(), "--on-scan-error", "pass"}).onScanError, ScanErrorPolicy::Pass);
    EXPECT_EQ(MustParse({"--config", section.Path()}).onScanError, ScanErrorPolicy::RetryLater);
}

TEST(ConfigTest, NoticeWithoutAQuarantineIsRefusedNamingTheFix) {
    // The quarantine is on by default, so notice alone is fine; turned off, it cannot be.
    EXPECT_EQ(Parse({"--on-scan-error", "notice"}).exitCode, 0);
    const ConfigFile file("quarantine = \"none\"\n[scanner]\non_error = \"notice\"\n");
    // The conflict is looked for in the merged settings, so it is found whether both halves come
    // from flags or both from the file, and the message uses the flags' names in either case.
    for (const CommandLine& line :
         {Parse({"--on-scan-error", "notice", "--quarantine", "none"}), Parse({"--config", file.Path()})}) {
        EXPECT_EQ(line.exitCode, 2);
        EXPECT_NE(line.message.find("--on-scan-error notice keeps the original in the quarantine: it cannot go "
                                    "with --quarantine none"),
                  std::string::npos)
            << line.message;
    }
    // The instance name must not be able to lead to another folder, so a separator and ".." are
    // refused. An empty name is accepted, the same as giving none.
    for (const char* bad : {"a/b", "..", ""}) {
        const CommandLine line = Parse({"--instance", bad});
        EXPECT_EQ(line.exitCode, std::string(bad).empty() ? 0 : 2) << bad;
    }
}

TEST(ConfigTest, AReloadKeepsAndReportsTheFixedSettingsAndTakesTheOthers) {
    const Config running = MustParse({"--listen", "127.0.0.1:2110", "--spool", "/run/spool", "--handler-id", "3",
                                      "--memory-limit", "100", "--upstream", "127.0.0.1:110"});
    // KeepFixedSettings changes its second argument: settings that cannot change while running are
    // put back to the running value, and the keys of those that differed are returned. A copy of
    // the running config must therefore give an empty list.
    Config same = running;
    EXPECT_TRUE(KeepFixedSettings(running, same).empty());

    // The spool folder left out stands for the one chosen at start: no change.
    Config next = MustParse({"--listen", "127.0.0.1:2111", "--quarantine", "/q", "--handler-id", "3", "--memory-limit",
                             "200", "--upstream", "127.0.0.1:995", "--top", "refuse"});
    // Two fixed settings differ and are reported, and the checks below show them put back: port
    // 2110 again, and no quarantine folder. The memory limit, the upstream and the top policy keep
    // their new values and are not reported, since they simply take effect.
    EXPECT_EQ(KeepFixedSettings(running, next), (std::vector<std::string>{"listen", "quarantine"}));
    ASSERT_EQ(next.listeners.size(), 1u);
    EXPECT_EQ(next.listeners[0].address.Text(), "127.0.0.1:2110");
    EXPECT_EQ(next.spoolFolder, "/run/spool");
    EXPECT_TRUE(next.quarantineFolder.empty());
    EXPECT_EQ(next.memoryLimitKB, 200u);
    EXPECT_EQ(next.upstream.Text(), "127.0.0.1:995");
    EXPECT_EQ(next.top, TopPolicy::Refuse);

    // Folders are made absolute at start; the same folder written otherwise is no change.
    const Config started = MustParse({"--spool", (std::filesystem::current_path() / "sp").string(), "--quarantine",
                                      (std::filesystem::current_path() / "q").string()});
    // Neither spelling equals the stored absolute path as text, so the comparison has to resolve
    // against the working directory and normalise first: "sp/" drops its slash and "./x/../q"
    // comes down to q. The folder x is not created here.
    Config relative = MustParse({"--spool", "sp/", "--quarantine", "./x/../q"});
    EXPECT_TRUE(KeepFixedSettings(started, relative).empty());

    // So does a quarantine left out (the default chosen at start); none is a change.
    Config resolved = running;
    resolved.quarantineFolder = "/var/lib/pop3-proxy/quarantine";
    // The listener and the handler id are repeated so that the quarantine is what is being tested.
    // Left out, it takes over the folder in use without a report; "none" below is a deliberate
    // choice, so it is reported, and the running folder stays all the same.
    Config unset = MustParse({"--listen", "127.0.0.1:2110", "--handler-id", "3"});
    EXPECT_TRUE(KeepFixedSettings(resolved, unset).empty());
    Config off = MustParse({"--listen", "127.0.0.1:2110", "--handler-id", "3", "--quarantine", "none"});
    EXPECT_EQ(KeepFixedSettings(resolved, off), (std::vector<std::string>{"quarantine"}));
    EXPECT_EQ(off.quarantineFolder, "/var/lib/pop3-proxy/quarantine");

    Config moved = MustParse({"--listen", "127.0.0.1:2110", "--spool", "/elsewhere", "--handler-id", "4"});
    // The keys come back as the file spells them, handler_id and not --handler-id, and both values
    // are put back.
    EXPECT_EQ(KeepFixedSettings(running, moved), (std::vector<std::string>{"spool", "handler_id"}));
    EXPECT_EQ(moved.spoolFolder, "/run/spool");
    EXPECT_EQ(moved.handlerId, 3);
}

TEST(ConfigTest, TlsListenersAndTheUpstreamsTlsAreTakenFromTheFlagsAndTheFile) {
    if (!ServerTlsAvailable()) GTEST_SKIP() << "this build has no TLS towards clients";
    // Flattens the listeners into one list of strings, so that kind, address and order are
    // compared in a single step and a failure prints readable text.
    const auto texts = [](const Config& c) {
        std::vector<std::string> out;
        for (const Listener& l : c.listeners) out.push_back((l.tls ? "tls " : "plain ") + l.address.Text());
        return out;
    };
    const Config flags =
        MustParse({"--listen", "127.0.0.1:110", "--listen-tls", "0.0.0.0:995", "--listen", "[::1]:110", "--tls-cert",
                   "/c.pem", "--tls-key", "/k.pem", "--upstream", "mail.example.test:995", "--upstream-tls", "implicit",
                   "--upstream-ca", "/ca.pem", "--upstream-name", "pop.example.test", "--upstream-insecure"});
    // Plain listeners come first and TLS ones after them, each kind in the order given, even
    // though --listen-tls stood between the two --listen flags.
    EXPECT_EQ(texts(flags), (std::vector<std::string>{"plain 127.0.0.1:110", "plain [::1]:110", "tls 0.0.0.0:995"}));
    EXPECT_EQ(flags.tlsCert, "/c.pem");
    EXPECT_EQ(flags.tlsKey, "/k.pem");
    EXPECT_EQ(flags.upstreamTls, UpstreamTls::Implicit);
    EXPECT_EQ(flags.upstreamCa, "/ca.pem");
    EXPECT_EQ(flags.UpstreamPeerName(), "pop.example.test");
    EXPECT_TRUE(flags.upstreamInsecure);

    // Either kind alone drops the default listener.
    EXPECT_EQ(texts(MustParse({"--listen-tls", "0.0.0.0:995", "--tls-cert", "/c", "--tls-key", "/k"})),
              (std::vector<std::string>{"tls 0.0.0.0:995"}));

    const ConfigFile file(R"(
listen = "127.0.0.1:2110"
listen_tls = ["127.0.0.1:2995", "[::1]:2995"]
tls_cert = "/etc/c.pem"
tls_key = "/etc/k.pem"
upstream = "pop.example.test:110"
upstream_tls = "starttls"
upstream_insecure = true
)");
    const Config fromFile = MustParse({"--config", file.Path()});
    // The file gives listen as a single string and listen_tls as an array; both forms are
    // accepted, and the order is again plain before TLS.
    EXPECT_EQ(texts(fromFile),
              (std::vector<std::string>{"plain 127.0.0.1:2110", "tls 127.0.0.1:2995", "tls [::1]:2995"}));
    EXPECT_EQ(fromFile.tlsCert, "/etc/c.pem");
    EXPECT_EQ(fromFile.upstreamTls, UpstreamTls::StartTls);
    // No upstream_name in this file, so the peer name is the upstream's host without its port.
    EXPECT_EQ(fromFile.UpstreamPeerName(), "pop.example.test");
    EXPECT_TRUE(fromFile.upstreamInsecure);
    // Listeners on the command line replace the file's, both kinds together.
    EXPECT_EQ(texts(MustParse({"--config", file.Path(), "--listen", "127.0.0.1:3110"})),
              (std::vector<std::string>{"plain 127.0.0.1:3110"}));
}

// One table serves three kinds of build: TLS on both sides, TLS towards the server only, and no
// TLS at all. The loop sorts each row by what this build offers, so a new row has to say what each
// kind does with it.
TEST(ConfigTest, TlsSettingsNeedTheirPartnersAndABuildWithTls) {
    struct Case {
        std::vector<std::string> args;
        const char* refusedWithTls;  // null: taken where the build has TLS
        bool towardsClients;         // refused by a build with TLS towards the server only
    } const cases[] = {
        {{"--listen-tls", "0.0.0.0:995"}, "--listen-tls needs --tls-cert FILE and --tls-key FILE", true},
        {{"--listen-tls", "0.0.0.0:995", "--tls-cert", "/c.pem"}, "give both or neither", true},
        {{"--tls-key", "/k.pem"}, "give both or neither", true},
        {{"--tls-cert", "/c.pem", "--tls-key", "/k.pem"}, nullptr, true},
        {{"--upstream-tls", "starttls"}, nullptr, false},
        {{"--upstream-ca", "/ca.pem"}, nullptr, false},
        {{"--upstream-name", "pop.example.test"}, nullptr, false},
        {{"--upstream-insecure"}, nullptr, false},
    };
    for (const Case& c : cases) {
        const CommandLine line = Parse(c.args);
        // Comes first because such a build refuses every client-side row, including the
        // certificate and key pair that a full build takes; the checks further down would expect
        // the wrong outcome for them.
        if (TlsAvailable() && !ServerTlsAvailable() && c.towardsClients) {
            // The Windows build: the message says what to do instead.
            EXPECT_EQ(line.exitCode, 2) << c.args[0];
            for (const char* part :
                 {"speaks TLS only towards the server", "TLS terminator in front", "--upstream-tls"}) {
                EXPECT_NE(line.message.find(part), std::string::npos) << line.message;
            }
            EXPECT_NE(line.message.find("(given: " + c.args[0]), std::string::npos) << line.message;
            continue;
        }
        if (TlsAvailable() && c.refusedWithTls == nullptr) {
            EXPECT_EQ(line.action, CommandLine::Action::Run) << c.args[0] << ": " << line.message;
            continue;
        }
        EXPECT_EQ(line.exitCode, 2) << c.args[0];
        // refusedWithTls cannot be null here when TLS is available, since the branch above has
        // already moved on for those rows. That order matters: building a std::string from a null
        // pointer is undefined.
        const std::string expected =
            TlsAvailable() ? c.refusedWithTls : "this build of pop3-proxy has no TLS support: --listen-tls, --tls-cert";
        EXPECT_NE(line.message.find(expected), std::string::npos) << line.message;
        if (!TlsAvailable()) {
            EXPECT_NE(line.message.find("(given: " + c.args[0]), std::string::npos) << line.message;
        }
    }
    // "none" asks for no TLS, so it must be accepted even by a build that has none.
    EXPECT_EQ(Parse({"--upstream-tls", "none"}).action, CommandLine::Action::Run);
}

TEST(ConfigTest, AReloadKeepsBothKindsOfListenersAndTakesTheCertificateAndTheUpstreamsTls) {
    // Both configs are filled in by hand instead of parsed, so this test also runs in builds whose
    // parser would refuse the TLS flags.
    Config running, next;
    running.listeners = {Listener{{"127.0.0.1", 2110}}, Listener{{"127.0.0.1", 2995}, true}};
    running.tlsCert = "/old.pem";
    next.listeners = {Listener{{"127.0.0.1", 2111}}};
    next.tlsCert = "/new.pem";
    next.upstreamTls = UpstreamTls::StartTls;
    // The new config moves the plain listener from 2110 to 2111 and drops the TLS one, so each
    // kind is reported under its own key. The whole running list is put back, which is why next
    // has two listeners again. The certificate path is not fixed, so a renewed certificate can be
    // taken up by a reload.
    EXPECT_EQ(KeepFixedSettings(running, next), (std::vector<std::string>{"listen", "listen_tls"}));
    ASSERT_EQ(next.listeners.size(), 2u);
    EXPECT_EQ(next.listeners[0].address.Text(), "127.0.0.1:2110");
    EXPECT_TRUE(next.listeners[1].tls);
    EXPECT_EQ(next.tlsCert, "/new.pem");
    EXPECT_EQ(next.upstreamTls, UpstreamTls::StartTls);
}

}  // namespace
}  // namespace host
