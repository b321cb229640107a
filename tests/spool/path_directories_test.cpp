// CreatePathDirectories: the root must exist, each prefix that ends at a
// separator becomes a directory, and the reason of a failure is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "spool/mail_message.h"
#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;

const std::string kSep(1, platform::kPathSeparator);

TEST(CreatePathDirectories, MissingDirectoriesUpToTheLastSeparator) {
    kyph_test::TempFolder folder;
    const std::string base = folder.Path() + kSep;
    EXPECT_TRUE(CreatePathDirectories((base + "a" + kSep + "b" + kSep).c_str()));
    EXPECT_TRUE(fs::is_directory(base + "a" + kSep + "b"));

    // Without a separator at its end the last name is not a directory to make.
    EXPECT_TRUE(CreatePathDirectories((base + "c" + kSep + "d").c_str()));
    EXPECT_TRUE(fs::is_directory(base + "c"));
    EXPECT_FALSE(fs::exists(base + "c" + kSep + "d"));
}

TEST(CreatePathDirectories, ExistingDirectoriesAreFine) {
    kyph_test::TempFolder folder;
    const std::string path = folder.Path() + kSep;
    const auto before = fs::last_write_time(folder.Path());
    EXPECT_TRUE(CreatePathDirectories(path.c_str()));
    EXPECT_TRUE(folder.Files().empty());
    EXPECT_EQ(fs::last_write_time(folder.Path()), before);
}

TEST(CreatePathDirectories, Failures) {
    kyph_test::TempFolder folder;
    struct {
        std::string path;
        uint32_t error;
    } cases[] = {
        {"", platform::kErrorInvalidData},
        {"abc", platform::kErrorInvalidData},
        {std::string(platform::kMaxPath, 'a'), platform::kErrorInvalidData},
        {"abcd", platform::kErrorPathNotFound},  // no separator: no root
    };
    for (const auto& c : cases) {
        platform::SetLastError(0);
        EXPECT_FALSE(CreatePathDirectories(c.path.c_str())) << c.path;
        EXPECT_EQ(platform::LastError(), c.error) << c.path;
    }
    EXPECT_FALSE(CreatePathDirectories(nullptr));

    // A directory that cannot be made below a plain file.
    const std::string file = folder.Path() + kSep + "plain";
    std::FILE* plain = std::fopen(file.c_str(), "wb");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    platform::SetLastError(0);
    EXPECT_FALSE(CreatePathDirectories((file + kSep + "sub" + kSep).c_str()));
    EXPECT_NE(platform::LastError(), 0u);
}

// Drive and network roots exist only where paths have them.
TEST(CreatePathDirectories, MissingRootCreatesNothing) {
    if (!platform::kHasNetworkRoots) GTEST_SKIP() << "the only root here is \"/\"";
    std::string drive;
    for (char letter = 'Q'; letter <= 'Y' && drive.empty(); ++letter)
        if (!fs::exists(std::string(1, letter) + ":\\")) drive = std::string(1, letter) + ":\\";
    ASSERT_FALSE(drive.empty());
    platform::SetLastError(0);
    EXPECT_FALSE(CreatePathDirectories((drive + "spool\\a\\").c_str()));
    EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);

    // A network path's root runs to the separator after the server name.
    platform::SetLastError(0);
    EXPECT_FALSE(CreatePathDirectories("\\\\no-such-server\\share\\spool\\"));
    EXPECT_EQ(platform::LastError(), platform::kErrorPathNotFound);
}

}  // namespace
