#include "events/sender_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// One page of group 20002's members as OPQ lists them.
constexpr std::string_view kMembers =
    R"({"MemberLists":[)"
    R"({"Uin":1,"Uid":"u_1","Nick":"owner","MemberFlag":1,"Level":60,"SpecialTitle":"boss"},)"
    R"({"Uin":2,"Uid":"u_2","Nick":"admin","MemberFlag":2,"Level":5},)"
    R"({"Uin":3,"Uid":"u_3","Nick":"member","MemberFlag":0,"Level":1},)"
    R"({"Uin":4,"Uid":"u_4","Nick":"odd","MemberFlag":3}],"LastBuffer":""})";

class SenderDirectoryTest : public ::testing::Test {
 protected:
  // Waits until the directory has stored what the fetch brought (the fake answers at once, the
  // worker stores right after).
  bool waitForListing(int64_t group) {
    for (int i = 0; i < 1000 && !cache_.hasFreshListing(group); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return cache_.hasFreshListing(group);
  }

  SenderDirectory::Clock::time_point now_ = SenderDirectory::Clock::now();
  MemberCache cache_;
  FakeOpqClient opq_;
  SenderDirectory directory_{cache_, opq_, [this] { return now_; }};
};

TEST_F(SenderDirectoryTest, AMissFetchesTheGroupAndLaterLookupsHaveTheRoles) {
  opq_.setReply("GetGroupMemberLists", FakeOpqReply::data(kMembers));
  EXPECT_FALSE(directory_.lookup(20002, 1));
  ASSERT_TRUE(waitForListing(20002));
  EXPECT_EQ(opq_.calls("GetGroupMemberLists").size(), 1u);
  EXPECT_EQ(opq_.calls("GetGroupMemberLists")[0].request().getText("CgiRequest.Uin"), "20002");

  const struct {
    int64_t uin;
    SenderDetails details;
  } cases[] = {
      {1, {.role = "owner", .level = "60", .title = "boss"}},
      {2, {.role = "admin", .level = "5", .title = ""}},
      {3, {.role = "member", .level = "1", .title = ""}},
      {4, {.role = "member", .level = "0", .title = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uin);
    const std::optional<SenderDetails> details = directory_.lookup(20002, c.uin);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->role, c.details.role);
    EXPECT_EQ(details->level, c.details.level);
    EXPECT_EQ(details->title, c.details.title);
  }
  // Someone not in the fresh listing (joined since) starts no second fetch.
  EXPECT_FALSE(directory_.lookup(20002, 99));
  EXPECT_EQ(opq_.calls("GetGroupMemberLists").size(), 1u);
}

// The caller is OPQ's delivery thread: a fetch that OPQ holds up must not hold up a lookup, and
// lookups meanwhile start no second fetch.
TEST_F(SenderDirectoryTest, LookupsNeverWaitForAFetch) {
  FakeGate gate;
  opq_.setHandler([&](const FakeOpqCall&) {
    gate.wait();
    return FakeOpqReply::data(kMembers);
  });
  EXPECT_FALSE(directory_.lookup(20002, 1));
  ASSERT_TRUE(gate.waitForWaiters(1));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(directory_.lookup(20002, 1));
  EXPECT_EQ(opq_.callCount(), 1u);
  gate.open();
  ASSERT_TRUE(waitForListing(20002));
  EXPECT_EQ(directory_.lookup(20002, 1)->role, "owner");
  EXPECT_EQ(opq_.callCount(), 1u);
}

TEST_F(SenderDirectoryTest, AFailedFetchIsRetriedOnlyAfterThePause) {
  opq_.queueReply("GetGroupMemberLists", FakeOpqReply::failure(OpqFailure::kTimeout));
  opq_.setReply("GetGroupMemberLists", FakeOpqReply::data(kMembers));
  EXPECT_FALSE(directory_.lookup(20002, 1));
  // Fetches run one after the other: once another group's fetch has begun, the failed one has
  // been recorded.
  EXPECT_FALSE(directory_.lookup(20003, 1));
  ASSERT_TRUE(opq_.waitForCalls(2));
  EXPECT_FALSE(directory_.lookup(20002, 1));
  now_ += SenderDirectory::kRetryAfter - 1s;
  EXPECT_FALSE(directory_.lookup(20002, 1));
  EXPECT_EQ(opq_.calls("GetGroupMemberLists").size(), 2u);
  now_ += 1s;
  EXPECT_FALSE(directory_.lookup(20002, 1));
  ASSERT_TRUE(waitForListing(20002));
  const std::vector<FakeOpqCall> calls = opq_.calls("GetGroupMemberLists");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].request().getText("CgiRequest.Uin"), "20002");
  EXPECT_EQ(directory_.lookup(20002, 1)->role, "owner");
}

}  // namespace
}  // namespace bridge
