#include "events/event_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/bridge_settings.h"
#include "events/intake.h"
#include "json/text_templates.h"
#include "store/message_store.h"

namespace bridge {
namespace {

// An intake with an in-memory message store, whose forwards and console lines are recorded.
class EventTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridgeSettings().botQq = "10000";
    store_.open("");
  }
  void TearDown() override { bridgeSettings() = BridgeSettings{}; }

  MessageStore store_;
  std::vector<std::string> forwarded_;
  std::vector<std::string> lines_;
  EventIntake intake_{IntakeServices{
      .forward = [this](std::string_view json) { forwarded_.emplace_back(json); },
      .log = [this](std::string_view line) { lines_.emplace_back(line); },
      .store = [this] { return &store_; },
  }};
};

// Events as OPQ sends them, one or more per row, handled in this order (message ids are the
// store's, in sequence).
struct RowCase {
  const char* eventName;
  const char* what;
  std::string event;
  std::string forwarded;  // empty: nothing is forwarded
};

const RowCase kRowCases[] = {
    {"ON_EVENT_GROUP_NEW_MSG", "a group message",
     R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
     R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":1234,"MsgTime":1700000000,)"
     R"("MsgRandom":42,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"alice-card",)"
     R"("GroupCode":20002,"GroupName":"test"}},"MsgBody":{"SubMsgType":0,"Content":"hello",)"
     R"("AtUinLists":null,"Images":null}}}})",
     R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
     R"("sub_type":"normal","message_id":1,"user_id":30003,"group_id":20002,"anonymous":null,)"
     R"("message":"hello","raw_message":"hello","font":0,"sender":{"user_id":30003,)"
     R"("nickname":"alice","sex":"unknown","age":0,"card":"alice-card","area":"","level":"",)"
     R"("role":"member","title":""}})"},
    {"ON_EVENT_GROUP_NEW_MSG", "the bot's own group message, echoed by OPQ",
     R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":10000,)"
     R"("SenderNick":"bot","MsgType":82,"C2cCmd":0,"MsgSeq":1235,"MsgTime":1700000001,)"
     R"("MsgRandom":43,"MsgUid":7300000000000000002,"GroupInfo":null},)"
     R"("MsgBody":{"SubMsgType":0,"Content":"said by the bot"}}}})",
     ""},
    {"ON_EVENT_GROUP_NEW_MSG", "an event without a body (a message of another kind)",
     R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
     R"("MsgType":732,"C2cCmd":20,"MsgSeq":1,"MsgTime":1700000000},"MsgBody":null}}})",
     ""},
    {"ON_EVENT_FRIEND_NEW_MSG", "a friend message",
     R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":30003,"ToUin":10000,"FromType":1,"SenderUin":30003,)"
     R"("SenderNick":"","MsgType":166,"C2cCmd":11,"MsgSeq":77,"MsgTime":1700000000,)"
     R"("MsgRandom":5,"MsgUid":7300000000000000003},"MsgBody":{"SubMsgType":0,"Content":"hi"}}}})",
     R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"private",)"
     R"("sub_type":"friend","message_id":3,"user_id":30003,"message":"hi","raw_message":"hi",)"
     R"("font":0,"sender":{"user_id":30003,"nickname":"","sex":"unknown","age":0}})"},
    {"ON_EVENT_FRIEND_NEW_MSG", "a friend message for another account of the same OPQ",
     R"({"CurrentQQ":10001,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_NEW_MSG","EventData":{)"
     R"("MsgHead":{"FromUin":30003,"ToUin":10001,"FromType":1,"SenderUin":30003,)"
     R"("SenderNick":"","MsgType":166,"C2cCmd":11,"MsgSeq":78,"MsgTime":1700000000,)"
     R"("MsgRandom":6,"MsgUid":7300000000000000004},"MsgBody":{"SubMsgType":0,"Content":"hi"}}}})",
     ""},
};

TEST_F(EventTableTest, EveryRowTranslatesItsRecordedEvents) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.what);
    forwarded_.clear();
    intake_.handle(c.event);
    if (c.forwarded.empty()) {
      EXPECT_TRUE(forwarded_.empty()) << forwarded_.front();
    } else {
      ASSERT_EQ(forwarded_.size(), 1u);
      EXPECT_EQ(forwarded_.front(), c.forwarded);
    }
  }
}

TEST_F(EventTableTest, EveryRowHasACaseAndNamesAreUnique) {
  std::set<std::string_view> names;
  for (const EventRow& row : eventTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(row.translate, nullptr) << row.name;
    EXPECT_EQ(findEventRow(row.name), &row);
    bool covered = false;
    for (const RowCase& c : kRowCases) covered = covered || row.name == c.eventName;
    EXPECT_TRUE(covered) << row.name << " has no recorded event";
  }
  EXPECT_EQ(findEventRow("ON_EVENT_NO_SUCH_THING"), nullptr);
  EXPECT_EQ(findEventRow(""), nullptr);
}

// The event name picks the row, not the content: a message under an unknown name is not a
// message event.
TEST_F(EventTableTest, UnknownNamesAreLoggedOnceEachAndNotForwarded) {
  const std::string body =
      R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
      R"("MsgType":82,"MsgSeq":1},"MsgBody":{"Content":"looks like a message"}}}})";
  const std::string first =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_SOMETHING_NEW",)" + body;
  const std::string second =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_OTHER_NEW",)" + body;
  const std::string unnamed = R"({"CurrentQQ":10000,"CurrentPacket":{)" + body;
  for (const std::string* event : {&first, &first, &second, &unnamed, &second, &unnamed}) {
    intake_.handle(*event);
  }
  intake_.handle("not json");
  EXPECT_TRUE(forwarded_.empty());
  ASSERT_EQ(lines_.size(), 3u);
  // Console lines are local text.
  auto line = [](std::string_view name, const std::string& event) {
    return utf8ToLocalEscaped("未处理的OPQ事件[") + std::string(name) +
           utf8ToLocalEscaped("](此名称只记录这一次):") + event;
  };
  EXPECT_EQ(lines_[0], line("ON_EVENT_SOMETHING_NEW", first));
  EXPECT_EQ(lines_[1], line("ON_EVENT_OTHER_NEW", second));
  // No name at all (a frame without one, or not JSON) counts as one name.
  EXPECT_EQ(lines_[2], line("", unnamed));
}

}  // namespace
}  // namespace bridge
