#include "store/member_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bridge {
namespace {

using namespace std::chrono_literals;

OpqMember member(int64_t uin, int flag = 0) {
  OpqMember m;
  m.uin = uin;
  m.uid = "u_" + std::to_string(uin);
  m.nick = "n" + std::to_string(uin);
  m.memberFlag = flag;
  return m;
}

// A cache on a clock the test moves.
class MemberCacheTest : public ::testing::Test {
 protected:
  MemberCache::Clock::time_point now_{};
  MemberCache cache_{[this] { return now_; }};
};

TEST_F(MemberCacheTest, ListingIsFreshForTenMinutesUidPairsStay) {
  cache_.storeGroup(5, {member(1, 1), member(2, 2), member(3)});
  ASSERT_TRUE(cache_.member(5, 2));
  EXPECT_EQ(memberRoleName(cache_.member(5, 2)->memberFlag), "admin");
  EXPECT_EQ(memberRoleName(cache_.member(5, 1)->memberFlag), "owner");
  EXPECT_EQ(memberRoleName(cache_.member(5, 3)->memberFlag), "member");
  EXPECT_FALSE(cache_.member(5, 4));
  EXPECT_FALSE(cache_.member(6, 1));
  EXPECT_EQ(cache_.members(5)->size(), 3u);

  now_ += 9min + 59s;
  EXPECT_TRUE(cache_.hasFreshListing(5));
  now_ += 1s;
  EXPECT_FALSE(cache_.hasFreshListing(5));
  EXPECT_FALSE(cache_.member(5, 1));
  EXPECT_FALSE(cache_.members(5));
  // The Uid pairs outlive the listing.
  EXPECT_EQ(cache_.uinOfUid("u_2"), 2);
  EXPECT_EQ(cache_.uidOfUin(3), "u_3");

  cache_.storeGroup(5, {member(4)});
  EXPECT_TRUE(cache_.member(5, 4));
  EXPECT_FALSE(cache_.member(5, 1));  // a new listing replaces the old one whole
}

TEST_F(MemberCacheTest, UpdatesRemovalsProfilesAndClear) {
  cache_.storeGroup(5, {member(1), member(2)});
  OpqMember renamed = member(2);
  renamed.card = "card";
  cache_.updateMember(5, renamed);
  cache_.updateMember(5, member(9));
  cache_.updateMember(6, member(10));  // no listing of 6: only the pair is kept
  EXPECT_EQ(cache_.member(5, 2)->card, "card");
  EXPECT_TRUE(cache_.member(5, 9));
  EXPECT_FALSE(cache_.hasFreshListing(6));
  EXPECT_EQ(cache_.uinOfUid("u_10"), 10);

  cache_.removeMember(5, 1);
  EXPECT_FALSE(cache_.member(5, 1));
  EXPECT_EQ(cache_.member(5, 9)->uin, 9);  // the index follows the removal
  EXPECT_EQ(cache_.members(5)->size(), 2u);

  cache_.rememberProfile({.uin = 77, .uid = "u_x", .nick = "bot"});
  EXPECT_EQ(cache_.profileOfUin(77)->nick, "bot");
  EXPECT_EQ(cache_.uinOfUid("u_x"), 77);

  cache_.forgetGroup(5);
  EXPECT_FALSE(cache_.hasFreshListing(5));
  cache_.clear();
  EXPECT_FALSE(cache_.uinOfUid("u_x"));
  EXPECT_FALSE(cache_.uidOfUin(2));
  EXPECT_FALSE(cache_.profileOfUin(77));
}

TEST(MemberCacheThreads, ConcurrentWritersAndReaders) {
  MemberCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        const int64_t group = t * 1000 + i % 7;
        cache.storeGroup(group, {member(group * 10 + 1), member(group * 10 + 2)});
        cache.updateMember(group, member(group * 10 + 3));
        EXPECT_TRUE(cache.member(group, group * 10 + 3) || !cache.hasFreshListing(group));
        cache.uinOfUid("u_" + std::to_string(group * 10 + 1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cache.uinOfUid("u_31"), 31);
}

}  // namespace
}  // namespace bridge
