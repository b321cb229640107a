#include "platform/library.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using AnswerFn = int (*)();

TEST(LibraryTest, OpensBesideExecutableAndResolves) {
    platform::Library library;
    ASSERT_TRUE(library.OpenBesideExecutable(KYPH_TEST_LIBRARY)) << library.Error();
    EXPECT_TRUE(library.IsOpen());
    auto answer = reinterpret_cast<AnswerFn>(library.Symbol("KyphTestLibraryAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library.Symbol("KyphNoSuchSymbol"), nullptr);
}

TEST(LibraryTest, MissingLibraryFailsWithReason) {
    platform::Library library;
    EXPECT_FALSE(library.OpenBesideExecutable("kyph-no-such-library"));
    EXPECT_FALSE(library.IsOpen());
    EXPECT_FALSE(library.Error().empty());
    EXPECT_EQ(library.Symbol("KyphTestLibraryAnswer"), nullptr);
}

TEST(LibraryTest, MoveHandsOverAndCloseForgets) {
    platform::Library first;
    ASSERT_TRUE(first.OpenBesideExecutable(KYPH_TEST_LIBRARY)) << first.Error();
    platform::Library second(std::move(first));
    EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    ASSERT_TRUE(second.IsOpen());
    EXPECT_NE(second.Symbol("KyphTestLibraryAnswer"), nullptr);

    platform::Library third;
    third = std::move(second);
    EXPECT_FALSE(second.IsOpen());  // NOLINT(bugprone-use-after-move)
    EXPECT_NE(third.Symbol("KyphTestLibraryAnswer"), nullptr);
    third.Close();
    EXPECT_FALSE(third.IsOpen());
    EXPECT_EQ(third.Symbol("KyphTestLibraryAnswer"), nullptr);
}

}  // namespace
