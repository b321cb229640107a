// The fixture of the session suites: a fake host with a private spool folder,
// the plug-in initialised with it, and helpers to compare sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/session/session_host.h"
#include "tests/support/fake_host.h"

namespace session_test {

// A send as the tests expect it.
struct Expected {
    int32_t direction;
    std::string bytes;
    int32_t keepAlive = KYPH_SEND_PLAIN;
    int32_t step = KYPH_STEP_NONE;
    bool nullData = false;
};

// The empty send that stands for "nothing of this chunk goes on".
inline Expected Nothing() { return {KYPH_TO_CLIENT, "", KYPH_SEND_PLAIN, KYPH_STEP_NONE, true}; }

std::string Printable(std::string_view bytes);

// The plug-in's sends, not counting keep-alive texts, are exactly these.
::testing::AssertionResult SendsAre(const Wire& wire, const std::vector<Expected>& expected);

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A session with the host's settings as they are now.
    std::unique_ptr<HostedSession> NewSession(const ConnectionInfo* info = nullptr) {
        return std::make_unique<HostedSession>(info);
    }
    // The client retrieves a message: the command is forwarded.
    static void Retr(HostedSession& session, std::string_view command = "RETR 1\r\n");
    // The files now in the spool folder.
    std::vector<std::string> SpoolFiles() const { return folder_.Files(); }

    kyph_test::Plugin& plugin_ = kyph_test::Plugin::Get();
    kyph_test::TempFolder folder_;
    kyph_test::FakeHost host_;
};

}  // namespace session_test
