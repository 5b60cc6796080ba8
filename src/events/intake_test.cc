#include "events/intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/bridge_settings.h"
#include "fakes/fake_onebot.h"
#include "links/bridge_links.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// The intake in-process, with OneBotLink connected to a fake OneBot application: the hosted
// mode setting picks the translation of what is forwarded.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    createLinks();
    createEventIntake(members_, opq_, nullptr);
    bridgeSettings().botQq = "10000";
    oneBotLink().Init([](int, int) {}, [] {}, [] {}, [] {});
    oneBotLink().Connect(onebot_.url());
    ASSERT_TRUE(onebot_.waitForConnection());
    for (int i = 0; i < 500 && oneBotLink().GetConnectStatus() != 1; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(oneBotLink().GetConnectStatus(), 1);
  }
  void TearDown() override {
    releaseLinks();
    releaseEventIntake();
    bridgeSettings() = BridgeSettings{};
  }

  MemberCache members_;
  FakeOpqClient opq_;
  fakes::FakeOneBot onebot_;
};

TEST_F(IntakeTest, HostedModeForwardsTheSegmentForm) {
  const std::string event =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_NEW_MSG",)"
      R"("EventData":{"MsgHead":{"FromUin":30003,)"
      R"("ToUin":10000,"FromType":1,"SenderUin":30003,"SenderNick":"alice","MsgType":166,)"
      R"("MsgSeq":7,"MsgTime":1700000000,"MsgUid":99},"MsgBody":{"Content":"hi [x]"}}}})";
  const struct {
    MessageFormat format;
    std::string forwarded;
  } cases[] = {
      {MessageFormat::kString,
       R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"private",)"
       R"("sub_type":"friend","message_id":0,"user_id":30003,"message":"hi &#91;x&#93;",)"
       R"("raw_message":"hi &#91;x&#93;","font":0,)"
       R"("sender":{"user_id":30003,"nickname":"alice","sex":"unknown","age":0}})"},
      {MessageFormat::kArray,
       R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"private",)"
       R"("sub_type":"friend","message_id":0,"user_id":30003,)"
       R"("message":[{"type":"text","data":{"text":"hi [x]"}}],"raw_message":"hi &#91;x&#93;",)"
       R"("font":0,"sender":{"user_id":30003,"nickname":"alice","sex":"unknown","age":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    bridgeSettings().messageFormat = c.format;
    handleOpqEvent(event);
    EXPECT_EQ(onebot_.nextFrameContaining(R"("post_type":"message")").value_or("<none>"),
              c.forwarded);
  }
}

}  // namespace
}  // namespace bridge
