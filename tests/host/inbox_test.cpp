// The connection's inbox and the call pool, without sockets: posts keep their order
// and wake the loop once a batch; a lane's jobs run one at a time, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/call_pool.h"
#include "host/inbox.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using Kind = Inbox::Kind;

TEST(InboxTest, PostsComeOutInOrderJoinedWhereTheyMatchAndWakeOncePerBatch) {
    Inbox inbox;
    EXPECT_TRUE(inbox.Add(Kind::kToClient, 0, 0, false, "+OK ", 4));
    EXPECT_FALSE(inbox.Add(Kind::kToClient, 0, 0, false, "held\r\n", 6));         // joins the one before
    EXPECT_FALSE(inbox.Add(Kind::kToClient, 0, 1, true, "Comments: 0\r\n", 13));  // another source
    EXPECT_FALSE(inbox.Add(Kind::kToServer, 1, 0, false, "STAT\r\n", 6));
    EXPECT_FALSE(inbox.Add(Kind::kEnd, 0, 0, false, "why", 3));
    EXPECT_FALSE(inbox.Add(Kind::kEnd, 0, 0, false, "again", 5));  // ends are never joined
    EXPECT_FALSE(inbox.Add(Kind::kCallDone, 0, 0, false, nullptr, 0));
    Inbox::Batch batch;
    inbox.Take(batch);
    ASSERT_EQ(batch.posts.size(), 6u);
    const std::pair<Kind, std::string> expected[] = {{Kind::kToClient, "+OK held\r\n"},
                                                     {Kind::kToClient, "Comments: 0\r\n"},
                                                     {Kind::kToServer, "STAT\r\n"},
                                                     {Kind::kEnd, "why"},
                                                     {Kind::kEnd, "again"},
                                                     {Kind::kCallDone, ""}};
    for (size_t i = 0; i < batch.posts.size(); ++i) {
        EXPECT_EQ(batch.posts[i].kind, expected[i].first) << i;
        EXPECT_EQ(batch.BytesOf(batch.posts[i]), expected[i].second) << i;
    }
    EXPECT_TRUE(batch.posts[1].now);
    batch.Clear();
    EXPECT_TRUE(inbox.Add(Kind::kToClient, 0, 0, false, "x", 1)) << "a new batch wakes the loop again";
}

// A call's sends wait for its end: the first post that may wake the loop does, once.
TEST(InboxTest, PostsThatDoNotWakeLeaveTheWakeToTheNextThatMay) {
    Inbox inbox;
    EXPECT_FALSE(inbox.Add(Kind::kToServer, 1, 0, false, "RETR 1\r\n", 8, false));
    EXPECT_FALSE(inbox.Add(Kind::kEnd, 0, 0, false, "why", 3, false));
    EXPECT_TRUE(inbox.Add(Kind::kCallDone, 0, 0, false, nullptr, 0));
    EXPECT_FALSE(inbox.Add(Kind::kToClient, 0, 1, true, "Comments: 0\r\n", 13));
    Inbox::Batch batch;
    inbox.Take(batch);
    EXPECT_EQ(batch.posts.size(), 4u);
}

TEST(InboxTest, EachThreadsPostsKeepTheirOrderWhateverTheOthersDo) {
    Inbox inbox;
    constexpr int kThreads = 4, kPosts = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&inbox, t] {
            for (int i = 0; i < kPosts; ++i) {
                const std::string line = std::to_string(i) + "\n";
                inbox.Add(Kind::kToClient, 0, static_cast<uint8_t>(t), false, line.data(), line.size());
            }
        });
    }
    std::string got[kThreads];
    Inbox::Batch batch;
    const auto takeAll = [&] {
        inbox.Take(batch);
        for (const Inbox::Post& p : batch.posts) got[p.source].append(batch.BytesOf(p));
        batch.Clear();
    };
    for (int i = 0; i < 100; ++i) takeAll();  // while they post
    for (std::thread& t : threads) t.join();
    takeAll();
    std::string expected;
    for (int i = 0; i < kPosts; ++i) expected += std::to_string(i) + "\n";
    for (const std::string& g : got) EXPECT_EQ(g, expected);
}

TEST(CallPoolTest, ALanesJobsRunOneAtATimeInOrderAndLanesDoNotWaitForEachOther) {
    CallPool pool(4, 50ms);
    auto slow = std::make_shared<CallPool::Lane>(), quick = std::make_shared<CallPool::Lane>();
    std::atomic<bool> release{false}, quickRan{false};
    std::atomic<int> running{0}, overlap{0}, done{0};
    std::vector<int> order;  // written by the slow lane's jobs only, one at a time
    for (int i = 0; i < 20; ++i) {
        pool.Submit(slow, [&, i] {
            if (++running > 1) ++overlap;
            if (i == 0) {
                for (int n = 0; n < 2000 && !release; ++n) std::this_thread::sleep_for(5ms);
            }
            order.push_back(i);
            --running;
            ++done;
        });
    }
    pool.Submit(quick, [&] {
        quickRan = true;
        release = true;  // ran while the slow lane's first job still waited
    });
    for (int n = 0; n < 2000 && done < 20; ++n) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(done, 20);
    EXPECT_TRUE(quickRan);
    EXPECT_EQ(overlap, 0);
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    // Threads without work end after a while: an idle pool holds none.
    for (int n = 0; n < 400 && pool.Threads() > 0; ++n) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace host
