#include "events/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// The intake's message format picks the translation of what is forwarded.
class IntakeTest : public ::testing::Test {
 protected:
  // What an intake writing `format` forwards for `event`.
  std::vector<std::string> forwardedFor(MessageFormat format, std::string_view event) {
    std::vector<std::string> forwarded;
    EventIntake intake(IntakeServices{
        .botQq = "10000",
        .messageFormat = format,
        .forward = [&](std::string_view json) { forwarded.emplace_back(json); },
        .log = [](ConsoleLine) {},
    });
    intake.handle(event);
    return forwarded;
  }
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
    EXPECT_EQ(forwardedFor(c.format, event), std::vector<std::string>{c.forwarded});
  }
}

// The intake on its own: what it forwards and logs is recorded, OPQ is in memory.
class HeldEventsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.open();     // a case that failed half-way must not leave a look-up held
    intake_.reset();  // its look-up threads end before the fakes they use
  }

  // What was forwarded so far, each event as "<group_id or user_id>:<raw_message or
  // notice_type>" ("20002:hello", "20002:group_increase").
  std::vector<std::string> forwarded() {
    std::lock_guard lock(mu_);
    std::vector<std::string> shown;
    for (const std::string& json : forwarded_) {
      JsonDocument event;
      event.parse(json);
      const std::string where =
          event.getText("group_id").empty() ? event.getText("user_id") : event.getText("group_id");
      const std::string what = event.getText("post_type") == "message"
                                   ? event.getText("raw_message")
                                   : event.getText("notice_type");
      shown.push_back(where + ":" + what);
    }
    return shown;
  }
  std::vector<std::string> forwardedJson() {
    std::lock_guard lock(mu_);
    return forwarded_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  MemberCache members_;
  FakeOpqClient opq_;
  FakeGate gate_;  // holds the QueryUinByUid calls of a case that waits on it
  std::mutex mu_;
  std::vector<std::string> forwarded_;  // guarded by mu_
  std::vector<std::string> lines_;      // guarded by mu_
  // An intake over the fakes that records what it forwards and logs.
  // `debug`: it makes the lines of every level.
  std::unique_ptr<EventIntake> makeIntake(size_t maxFrameBytes = size_t{16} << 20,
                                          bool debug = false) {
    return std::make_unique<EventIntake>(IntakeServices{
        .botQq = "10000",
        .maxFrameBytes = maxFrameBytes,
        .forward =
            [this](std::string_view json) {
              std::lock_guard lock(mu_);
              forwarded_.emplace_back(json);
            },
        .log =
            [this](ConsoleLine line) {
              std::lock_guard lock(mu_);
              lines_.push_back(line.text());
            },
        .shows = debug ? std::function<bool(LogLevel)>([](LogLevel) { return true; })
                       : std::function<bool(LogLevel)>(),
        .members = &members_,
        .opq = &opq_,
        .clock = [] { return int64_t{1800000000}; },
    });
  }

  std::unique_ptr<EventIntake> intake_ = makeIntake();
};

std::string groupMessage(std::string_view group, std::string_view content) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":)" +
         std::string(group) +
         R"(,"ToUin":10000,"FromType":2,"SenderUin":30003,"SenderNick":"alice","MsgType":82,)"
         R"("MsgSeq":1,"MsgTime":1700000000,"MsgUid":1,"GroupInfo":{"GroupCard":"",)"
         R"("GroupName":"g"}},"MsgBody":{"Content":")" +
         std::string(content) + R"("}}}})";
}

std::string friendMessage(std::string_view content) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":30003,"ToUin":10000,"FromType":1,)"
         R"("SenderUin":30003,"SenderNick":"alice","MsgType":166,"MsgSeq":2,"MsgTime":1700000000,)"
         R"("MsgUid":2},"MsgBody":{"Content":")" +
         std::string(content) + R"("}}}})";
}

std::string groupJoin(std::string_view memberUid, std::string_view adminUid) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_JOIN","EventData":{)"
         R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"MsgType":33,)"
         R"("MsgTime":1700000500},"MsgBody":null,"Event":{"Uid":")" +
         std::string(memberUid) + R"(","AdminUid":")" + std::string(adminUid) + R"("}}}})";
}

FakeOpqReply joinerProfile() {
  return FakeOpqReply::data(R"([{"Uin":40004,"Uid":"u_joiner","Nick":"newbie"}])");
}

// A join whose Uid OPQ is still asked about holds the later events of its group, and nothing
// of other chats: those go out at once, on the thread that handed them in.
TEST_F(HeldEventsTest, AnEventWaitingForAUidHoldsOnlyItsOwnChat) {
  // Only the question is held, not the member listings the group messages ask for.
  opq_.setHandler([this](const FakeOpqCall& call) {
    if (call.cgiCmd != "QueryUinByUid") {
      return FakeOpqReply::json(std::string(FakeOpqClient::kOkReply));
    }
    gate_.wait();
    return joinerProfile();
  });
  intake_->handle(groupJoin("u_joiner", ""));
  ASSERT_TRUE(gate_.waitForWaiters(1));
  intake_->handle(groupMessage("20002", "same group"));
  intake_->handle(groupMessage("20003", "other group"));
  intake_->handle(friendMessage("a friend"));
  intake_->handle(groupMessage("20002", "same group again"));
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"20003:other group", "30003:a friend"}));
  EXPECT_FALSE(intake_->idle());

  gate_.open();
  ASSERT_TRUE(intake_->waitUntilIdle(10s));
  EXPECT_EQ(forwarded(),
            (std::vector<std::string>{"20003:other group", "30003:a friend", "20002:group_increase",
                                      "20002:same group", "20002:same group again"}));
}

// A look-up that runs out of time lets its event go without the number it could not get; the
// Uid is not asked again for the next event that names it.
TEST_F(HeldEventsTest, ALookUpThatTimesOutLetsTheEventGoWithoutItsNumber) {
  opq_.setHandler([](const FakeOpqCall& call) {
    if (call.request().getText("CgiRequest.Uid") == "u_joiner") return joinerProfile();
    return FakeOpqReply::failure(OpqFailure::kTimeout);
  });
  intake_->handle(groupJoin("u_joiner", "u_slow_admin"));
  ASSERT_TRUE(intake_->waitUntilIdle(10s));
  intake_->handle(groupJoin("u_joiner", "u_slow_admin"));
  ASSERT_TRUE(intake_->waitUntilIdle(10s));
  const std::vector<std::string> json = forwardedJson();
  ASSERT_EQ(json.size(), 2u);
  for (const std::string& notice : json) {
    JsonDocument event;
    ASSERT_TRUE(event.parse(notice));
    EXPECT_EQ(event.getInt64("user_id"), 40004) << notice;
    EXPECT_EQ(event.getInt64("operator_id"), 40004) << notice;
  }
  EXPECT_EQ(opq_.calls("QueryUinByUid").size(), 2u);  // u_joiner and u_slow_admin, once each
}

// An event whose OneBot JSON would not fit in a frame is not sent; one line names it with its
// size as the application would have received it (UTF-8).
TEST_F(HeldEventsTest, AnEventLargerThanAFrameIsLoggedAndDropped) {
  constexpr size_t kCap = 4096;
  intake_ = makeIntake(kCap);
  std::string han;  // U+4E2D: two bytes of local text, three of UTF-8
  for (int i = 0; i < 750; ++i) han += "中";
  const struct {
    const char* name;
    std::string content;
    bool forwarded;
  } cases[] = {
      {"small", "hello", true},
      {"ASCII past the cap", std::string(2100, 'a'), false},  // message and raw_message
      // Twice 750 characters: about 3,400 bytes of local text, 4,900 of UTF-8.
      {"fits as local text, not as UTF-8", han, false},
      {"Chinese that fits", han.substr(0, 3 * 600), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      forwarded_.clear();
      lines_.clear();
    }
    intake_->handle(utf8JsonToLocal(groupMessage("20002", c.content)));
    ASSERT_EQ(forwardedJson().size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_LE(localToUtf8Plain(forwardedJson()[0]).size(), kCap);
      continue;
    }
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(
        "OPQ event ON_EVENT_GROUP_NEW_MSG not forwarded: as OneBot JSON it is "))
        << logged[0];
    EXPECT_TRUE(
        logged[0].ends_with(" bytes, more than the 4096 a frame may hold "
                            "(--max-frame-bytes)"))
        << logged[0];
  }
}

// A frame handed in as OPQ sent it (UTF-8) is parsed from the UTF-8; what goes out is what its
// local text gives, and every line that shows the event whole shows that local text, also for
// an event held for a look-up.
TEST_F(HeldEventsTest, FramesGoOutAsTheirLocalTextAndLinesShowIt) {
  intake_ = makeIntake(size_t{16} << 20, true);
  std::string emptyMessage = groupMessage("20002", "");
  emptyMessage.replace(emptyMessage.find("alice"), 5, "alice😀€\\u005C");
  const std::string unknown = R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_NEW_😀",)"
                              R"("EventData":{"x":"中\u005C\uD83D\uDE00\uDE00"}}})";
  const std::string chats[] = {friendMessage(R"(hi 😀 中 \\ \u0001 \uD83D)"),
                               groupMessage("20003", "[表情14] 한국어")};

  // What the old path, handle() of the local text, forwards.
  std::vector<std::string> expected;
  {
    EventIntake local(IntakeServices{
        .botQq = "10000",
        .forward = [&](std::string_view json) { expected.emplace_back(json); },
        .log = [](ConsoleLine) {},
        .clock = [] { return int64_t{1800000000}; },
    });
    for (const std::string& chat : chats) local.handle(utf8JsonToLocal(chat));
  }
  ASSERT_EQ(expected.size(), 2u);

  opq_.setHandler([this](const FakeOpqCall& call) {
    if (call.cgiCmd != "QueryUinByUid") {
      return FakeOpqReply::json(std::string(FakeOpqClient::kOkReply));
    }
    gate_.wait();
    return joinerProfile();
  });
  intake_->handleFrame(groupJoin("u_joiner", ""));
  ASSERT_TRUE(gate_.waitForWaiters(1));
  intake_->handleFrame(emptyMessage);  // held behind the join of its group
  intake_->handleFrame(unknown);
  for (const std::string& chat : chats) intake_->handleFrame(chat);
  EXPECT_EQ(forwardedJson(), expected);
  gate_.open();
  ASSERT_TRUE(intake_->waitUntilIdle(10s));

  const std::vector<std::string> logged = lines();
  auto shown = [&](std::string_view prefix, const std::string& frame) {
    const std::string local = utf8JsonToLocal(frame);
    return std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
      return line.starts_with(prefix) && line.ends_with(local);
    });
  };
  for (const std::string& frame : {groupJoin("u_joiner", ""), emptyMessage, unknown}) {
    EXPECT_EQ(shown("OPQ event as received: ", frame), 1) << frame;
  }
  EXPECT_EQ(shown("OPQ event as received: ", chats[0]), 1);
  EXPECT_EQ(shown(utf8ToLocalEscaped("未处理的OPQ事件[ON_EVENT_NEW_"), unknown), 1);
  // The empty message went out of its hold on the look-up's thread.
  EXPECT_EQ(shown(utf8ToLocalEscaped("Content为空"), emptyMessage), 1);
}

}  // namespace
}  // namespace bridge
