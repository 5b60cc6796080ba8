#include "store/member_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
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

OpqMember withCard(int64_t uin, std::string card) {
  OpqMember m = member(uin);
  m.card = std::move(card);
  return m;
}

// OPQ's member pages carry no GroupCard; the card is what the member's last group message
// showed, and it survives the listings that know none. Steps in order, each followed by the card
// member 2 of group 5 has in a fresh listing (the group is listed again when it has none).
TEST_F(MemberCacheTest, CardsComeFromMessagesAndOutliveListingsWithoutCards) {
  const struct {
    const char* step;
    std::function<void(MemberCache&)> apply;
    std::string card;
  } steps[] = {
      {"listed without cards",
       [](MemberCache& c) {
         c.storeGroup(5, {member(1), member(2)});
       },
       ""},
      {"a message shows the card", [](MemberCache& c) { c.noteCard(5, 2, "Bobby"); }, "Bobby"},
      {"listed again without cards", [](MemberCache& c) { c.storeGroup(5, {member(2)}); }, "Bobby"},
      {"another group's message changes nothing here",
       [](MemberCache& c) { c.noteCard(6, 2, "x"); }, "Bobby"},
      {"an old-API page with a card is newer",
       [](MemberCache& c) { c.storeGroup(5, {withCard(2, "Paged")}); }, "Paged"},
      {"and is kept by the next page without cards",
       [](MemberCache& c) { c.storeGroup(5, {member(2)}); }, "Paged"},
      {"the bot set the card", [](MemberCache& c) { c.noteCard(5, 2, "Set"); }, "Set"},
      {"a message shows no card (removed)", [](MemberCache& c) { c.noteCard(5, 2, ""); }, ""},
      {"and no listing brings the old one back",
       [](MemberCache& c) { c.storeGroup(5, {member(2)}); }, ""},
      {"an update carries the card", [](MemberCache& c) { c.updateMember(5, withCard(2, "Up")); },
       "Up"},
      {"the listing expires; a message is seen meanwhile",
       [this](MemberCache& c) {
         now_ += MemberCache::kKeepFor;
         c.noteCard(5, 2, "While stale");
       },
       "While stale"},
      {"the member leaves and comes back: QQ drops the card",
       [](MemberCache& c) {
         c.removeMember(5, 2);
         c.storeGroup(5, {member(2)});
       },
       ""},
      {"the bot leaves the group",
       [](MemberCache& c) {
         c.noteCard(5, 2, "Again");
         c.forgetGroup(5);
       },
       ""},
      {"clean_cache",
       [](MemberCache& c) {
         c.noteCard(5, 2, "Again");
         c.clear();
       },
       ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.apply(cache_);
    if (!cache_.hasFreshListing(5)) cache_.storeGroup(5, {member(2)});
    ASSERT_TRUE(cache_.member(5, 2));
    EXPECT_EQ(cache_.member(5, 2)->card, s.card);
  }
  // A card seen before the group was ever listed is there when it is.
  cache_.noteCard(7, 3, "Early");
  cache_.storeGroup(7, {member(3)});
  EXPECT_EQ(cache_.member(7, 3)->card, "Early");
}

TEST_F(MemberCacheTest, NicknamesFromTheGroupThenProfilesThenOtherGroups) {
  OpqMember nameless = member(4);
  nameless.nick = "";
  cache_.storeGroup(5, {member(1), nameless});
  OpqMember elsewhere = member(1);
  elsewhere.nick = "in group 6";
  cache_.storeGroup(6, {elsewhere, member(4), member(8)});
  cache_.rememberProfile({.uin = 1, .uid = "u_1", .nick = "profile"});
  cache_.rememberProfile({.uin = 8, .uid = "u_8", .nick = "profile of 8"});
  cache_.rememberProfile({.uin = 9, .uid = "u_9", .nick = ""});
  now_ += MemberCache::kKeepFor;  // a stale listing still knows a nickname

  const struct {
    int64_t group;
    int64_t uin;
    std::optional<std::string> nick;
  } cases[] = {
      {5, 1, "n1"},            // the group's own listing first
      {6, 1, "in group 6"},    // the same account in another group
      {0, 1, "profile"},       // no group (a friend): the profile before any listing
      {5, 8, "profile of 8"},  // not in the group: the profile
      {5, 4, "n4"},            // an empty Nick is no nickname: another group's listing
      {5, 9, std::nullopt},    // an empty profile and no listing
      {5, 99, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.group) + "/" + std::to_string(c.uin));
    EXPECT_EQ(cache_.nicknameOf(c.group, c.uin), c.nick);
  }
}

TEST_F(MemberCacheTest, InvitersAreTakenOnceByGroupAndUid) {
  cache_.rememberInviter(5, "u_joiner", 60006);
  cache_.rememberInviter(5, "", 60006);             // no Uid: nothing to find it by
  cache_.rememberInviter(6, "u_other", 0);          // no inviter
  EXPECT_FALSE(cache_.takeInviter(6, "u_joiner"));  // another group
  EXPECT_EQ(cache_.takeInviter(5, "u_joiner"), 60006);
  EXPECT_FALSE(cache_.takeInviter(5, "u_joiner"));  // a second join of the same member
  EXPECT_FALSE(cache_.takeInviter(6, "u_other"));
  EXPECT_FALSE(cache_.takeInviter(5, ""));

  // Bounded: an OPQ that sends notifies and never the joins cannot grow it without end.
  for (size_t i = 0; i <= MemberCache::kMaxInviters; ++i) {
    cache_.rememberInviter(5, "u_" + std::to_string(i), 1);
  }
  EXPECT_EQ(cache_.takeInviter(5, "u_" + std::to_string(MemberCache::kMaxInviters)), 1);
  EXPECT_FALSE(cache_.takeInviter(5, "u_0"));
  cache_.rememberInviter(5, "u_joiner", 60006);
  cache_.clear();
  EXPECT_FALSE(cache_.takeInviter(5, "u_joiner"));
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
