#include "store/request_flags.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(RequestFlags, RoundTripAndRefusals) {
  EXPECT_EQ(friendRequestFlag("u_ab:c"), "friend:u_ab:c");
  EXPECT_EQ(parseFriendRequestFlag(friendRequestFlag("u_ab:c")), "u_ab:c");
  const GroupRequestFlag group{123456789, 1700000000123, 6};
  EXPECT_EQ(groupRequestFlag(group), "group:123456789:1700000000123:6");
  std::optional<GroupRequestFlag> back = parseGroupRequestFlag(groupRequestFlag(group));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->groupCode, group.groupCode);
  EXPECT_EQ(back->msgSeq, group.msgSeq);
  EXPECT_EQ(back->msgType, group.msgType);

  for (const char* bad : {"", "friend:", "group:1:2", "group:1:2:x", "group::2:3", "group:0:2:3",
                          "group:1:2:3:4", "friend", "u_abc", "group:a:2:3"}) {
    EXPECT_FALSE(parseGroupRequestFlag(bad)) << bad;
    EXPECT_FALSE(parseFriendRequestFlag(bad)) << bad;
  }
}

}  // namespace
}  // namespace bridge
