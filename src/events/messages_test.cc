#include "events/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/intake.h"
#include "json/document.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace bridge {
namespace {

// An OPQ message event; the fields the cases vary as they stand in the JSON text.
struct OpqMessage {
  std::string eventName = "ON_EVENT_GROUP_NEW_MSG";
  std::string currentQq = "10000";
  std::string fromType = "2";
  std::string fromUin = "20002";
  std::string toUin = "10000";
  std::string senderUin = "30003";
  std::string msgSeq = "1234";
  std::string msgRandom = "42";
  std::string senderNick = "nick";
  std::string groupInfo;  // the MsgHead's GroupInfo as JSON; empty: none
  std::string content = "hello";
  std::string atUinLists = "null";
  std::string images = "null";

  std::string text() const {
    return R"({"CurrentQQ":)" + currentQq + R"(,"CurrentPacket":{"EventName":")" + eventName +
           R"(","EventData":{"MsgHead":{"FromUin":)" + fromUin + R"(,"ToUin":)" + toUin +
           R"(,"FromType":)" + fromType + R"(,"SenderUin":)" + senderUin + R"(,"SenderNick":")" +
           senderNick + R"(","MsgType":82,"C2cCmd":0,"MsgSeq":)" + msgSeq +
           R"(,"MsgTime":1700000000,"MsgRandom":)" + msgRandom +
           R"(,"MsgUid":7300000000000000001)" +
           (groupInfo.empty() ? "" : R"(,"GroupInfo":)" + groupInfo) +
           R"(},"MsgBody":{"SubMsgType":0,"Content":")" + content + R"(","AtUinLists":)" +
           atUinLists + R"(,"Images":)" + images + "}}}}";
  }
};

// MsgHead.GroupInfo with this card, as OPQ writes it for group messages.
std::string groupInfo(std::string_view card) {
  return R"({"GroupCard":")" + std::string(card) +
         R"(","GroupCode":20002,"GroupInfoSeq":1,"GroupLevel":1,"GroupRank":0,"GroupType":1,)"
         R"("GroupName":"g"})";
}

// The intake with an in-memory message store (or none), recording what it forwards.
class MessageIdTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.open(""); }

  // The message_id of each event forwarded by handling `event`.
  std::vector<int64_t> handle(const OpqMessage& event) {
    forwarded_.clear();
    intake_.handle(event.text());
    std::vector<int64_t> ids;
    for (const std::string& json : forwarded_) {
      JsonDocument written;
      EXPECT_TRUE(written.parse(json));
      EXPECT_EQ(written.typeAt("message_id"), kJsonInteger) << json;
      ids.push_back(written.getInt64("message_id"));
    }
    return ids;
  }

  // The store's clock is the recorded events' time: by the machine's clock they are older than the
  // store keeps messages, and its flush thread would prune them under the test's feet.
  MessageStore store_{MessageStore::Options{.clock = [] { return int64_t{1700001000}; }}};
  bool withStore_ = true;
  std::vector<std::string> forwarded_;
  EventIntake intake_{IntakeServices{
      .botQq = "10000",
      .forward = [this](std::string_view json) { forwarded_.emplace_back(json); },
      .log = [](ConsoleLine) {},
      .store = [this] { return withStore_ ? &store_ : nullptr; },
  }};
};

TEST_F(MessageIdTest, TheBotsOwnEchoIsStoredAndNotForwarded) {
  OpqMessage own;
  own.senderUin = "10000";
  own.msgSeq = "900";
  own.msgRandom = "777";
  own.content = "said by the bot";
  EXPECT_TRUE(handle(own).empty());

  const std::optional<StoredMessage> stored = store_.findGroupMessage(20002, 900);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->own);
  EXPECT_EQ(stored->kind, kGroupTarget);
  EXPECT_EQ(stored->sender, 10000);
  EXPECT_EQ(stored->msgRandom, 777);  // what a recall of it needs
  EXPECT_EQ(stored->msgUid, 7300000000000000001);
  EXPECT_EQ(stored->segments, R"([{"type":"text","data":{"text":"said by the bot"}}])");

  // The bot's own private send: OPQ reports the bot as FromUin, the peer as ToUin.
  OpqMessage ownPrivate = own;
  ownPrivate.eventName = "ON_EVENT_FRIEND_NEW_MSG";
  ownPrivate.fromType = "1";
  ownPrivate.fromUin = "10000";
  ownPrivate.toUin = "30003";
  EXPECT_TRUE(handle(ownPrivate).empty());
  const std::optional<StoredMessage> privateStored = store_.findPrivateMessage(30003, 900);
  ASSERT_TRUE(privateStored);
  EXPECT_TRUE(privateStored->own);
  EXPECT_EQ(privateStored->kind, kPrivateTarget);
  EXPECT_EQ(privateStored->msgRandom, 777);
}

// With a taker for them, the bot's own messages go out as "message_sent" events, with the id
// the store gave them and the private chat's other party as target_id; what others send still
// goes the usual way, and nothing of it is a message_sent.
TEST_F(MessageIdTest, WithATakerTheBotsOwnEchoGoesOutAsMessageSentWithItsStoreId) {
  std::vector<std::string> own;
  EventIntake intake{IntakeServices{
      .botQq = "10000",
      .forward = [this](std::string_view json) { forwarded_.emplace_back(json); },
      .forwardOwn = [&own](std::string_view json) { own.emplace_back(json); },
      .log = [](ConsoleLine) {},
      .store = [this] { return &store_; },
  }};
  OpqMessage group;
  group.senderUin = "10000";
  group.msgSeq = "901";
  group.content = "to the group";
  OpqMessage toFriend = group;
  toFriend.eventName = "ON_EVENT_FRIEND_NEW_MSG";
  toFriend.fromType = "1";
  toFriend.fromUin = "10000";
  toFriend.toUin = "30003";
  toFriend.content = "to a friend";
  OpqMessage received;
  received.msgSeq = "902";
  for (const OpqMessage* message : {&group, &toFriend, &received}) intake.handle(message->text());

  ASSERT_EQ(own.size(), 2u);
  ASSERT_EQ(forwarded_.size(), 1u);
  EXPECT_NE(forwarded_[0].find(R"("post_type":"message","message_type":"group")"),
            std::string::npos)
      << forwarded_[0];
  const struct {
    const char* messageType;
    int64_t peer;
    std::optional<StoredMessage> stored;
  } expected[] = {
      {"group", 0, store_.findGroupMessage(20002, 901)},
      {"private", 30003, store_.findPrivateMessage(30003, 901)},
  };
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i]);
    JsonDocument event;
    ASSERT_TRUE(event.parse(own[i]));
    ASSERT_TRUE(expected[i].stored);
    EXPECT_EQ(event.getText("post_type"), "message_sent");
    EXPECT_EQ(event.getText("message_type"), expected[i].messageType);
    EXPECT_EQ(event.getInt64("message_id"), expected[i].stored->id);
    EXPECT_EQ(event.getInt64("user_id"), 10000);
    EXPECT_EQ(event.getInt64("sender.user_id"), 10000);
    EXPECT_EQ(event.getInt64("target_id"), expected[i].peer);
    EXPECT_EQ(event.typeAt("target_id"), expected[i].peer == 0 ? kJsonMissing : kJsonInteger);
    EXPECT_EQ(event.getInt64("group_id"), expected[i].peer == 0 ? 20002 : 0);
  }
}

// The store writes the segment array on its own thread from what the intake hands it: the
// event and the store have the whole message, in either format.
TEST_F(MessageIdTest, EachFormatForwardsTheMessageAndStoresItsSegments) {
  const std::string segments =
      R"([{"type":"at","data":{"qq":"10001"}},{"type":"text","data":{"text":" hi \"x\""}},)"
      R"({"type":"image","data":{"file":"P.image","url":"u"}}])";
  const struct {
    MessageFormat format;
    std::string message;  // the forwarded event's "message", as JSON
  } cases[] = {
      {MessageFormat::kString, R"("[CQ:at,qq=10001] hi \"x\"[CQ:image,file=P.image,url=u]")"},
      {MessageFormat::kArray, segments},
  };
  int seq = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    std::vector<std::string> forwarded;
    EventIntake intake{IntakeServices{
        .botQq = "10000",
        .messageFormat = c.format,
        .forward = [&forwarded](std::string_view json) { forwarded.emplace_back(json); },
        .log = [](ConsoleLine) {},
        .store = [this] { return &store_; },
    }};
    OpqMessage event;
    event.msgSeq = std::to_string(++seq);
    event.content = R"(@cat hi \"x\")";
    event.atUinLists = R"([{"Uin":10001,"Nick":"cat"}])";
    event.images = R"([{"FileMd5":"P","Url":"u"}])";
    intake.handle(event.text());
    ASSERT_EQ(forwarded.size(), 1u);
    JsonDocument written;
    ASSERT_TRUE(written.parse(forwarded.front()));
    EXPECT_EQ(written.toText("message"), c.message);
    const std::optional<StoredMessage> stored =
        store_.find(static_cast<int32_t>(written.getInt64("message_id")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->segments, segments);
  }
}

TEST_F(MessageIdTest, TheSameMessageKeepsItsIdAndOthersGetNewOnes) {
  OpqMessage group;
  OpqMessage otherGroupMessage;
  otherGroupMessage.msgSeq = "1235";
  OpqMessage friendMessage;
  friendMessage.eventName = "ON_EVENT_FRIEND_NEW_MSG";
  friendMessage.fromType = "1";
  friendMessage.fromUin = "30003";

  const std::vector<int64_t> first = handle(group);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GT(first[0], 0);
  EXPECT_LT(first[0], int64_t{1} << 31);
  EXPECT_EQ(handle(group), first);
  const std::vector<int64_t> second = handle(otherGroupMessage);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  const std::vector<int64_t> third = handle(friendMessage);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0], first[0]);
  EXPECT_NE(third[0], second[0]);
  EXPECT_EQ(handle(friendMessage), third);
  EXPECT_EQ(store_.size(), 3);
  EXPECT_EQ(store_.find(static_cast<int32_t>(third[0]))->peer, 30003);
}

TEST_F(MessageIdTest, OtherAccountsAndEmptyEventsAreNotStored) {
  OpqMessage otherAccount;
  otherAccount.currentQq = "10001";
  otherAccount.toUin = "10001";
  EXPECT_TRUE(handle(otherAccount).empty());
  OpqMessage empty;
  empty.content = "";
  EXPECT_TRUE(handle(empty).empty());
  EXPECT_EQ(store_.size(), 0);
}

TEST_F(MessageIdTest, WithoutAStoreMessagesStillGoOutWithIdZero) {
  withStore_ = false;
  EXPECT_EQ(handle(OpqMessage{}), std::vector<int64_t>{0});
  EXPECT_EQ(store_.size(), 0);
}

// An intake with a member cache and an in-memory OPQ (which answers every look-up with an empty
// success), recording what it forwards and logs.
class SenderNameTest : public ::testing::Test {
 protected:
  // The one event forwarded for `event`, parsed; empty when there is not exactly one.
  JsonDocument forwardedFor(const OpqMessage& event) {
    forwarded_.clear();
    intake_.handle(event.text());
    JsonDocument written;
    if (forwarded_.size() == 1) EXPECT_TRUE(written.parse(forwarded_[0])) << forwarded_[0];
    return written;
  }

  MemberCache members_;
  FakeOpqClient opq_;
  std::vector<std::string> forwarded_;
  std::vector<std::string> lines_;
  EventIntake intake_{IntakeServices{
      .botQq = "10000",
      .forward = [this](std::string_view json) { forwarded_.emplace_back(json); },
      .log = [this](ConsoleLine line) { lines_.push_back(line.text()); },
      .members = &members_,
      .opq = &opq_,
  }};
};

// SenderNick is the name QQ shows (the group card when there is one): sender.nickname is the
// QQ nickname the member cache knows, sender.card the message's GroupCard, and the card becomes
// the one the cache keeps for the member (OPQ's member pages have none).
TEST_F(SenderNameTest, NicknameFromTheCacheCardFromTheMessage) {
  // Group 20002 as OPQ's current pages list it: Nick, no GroupCard.
  members_.storeGroup(20002, {OpqMember{.uin = 30003, .uid = "u_3", .nick = "alice"},
                              OpqMember{.uin = 30004, .uid = "u_4", .nick = "bob"}});
  members_.rememberProfile({.uin = 30005, .uid = "u_5", .nick = "eve"});

  const struct {
    const char* what;
    std::string eventName;
    std::string fromType;
    std::string sender;
    std::string senderNick;
    std::string groupInfo;
    std::string nickname;  // sender.nickname
    std::string card;      // sender.card; "-" when the event has none (private chats)
  } cases[] = {
      {"a listed member with a card", "ON_EVENT_GROUP_NEW_MSG", "2", "30003", "Alice Card",
       groupInfo("Alice Card"), "alice", "Alice Card"},
      {"a listed member without one", "ON_EVENT_GROUP_NEW_MSG", "2", "30004", "bob", groupInfo(""),
       "bob", ""},
      {"an unlisted sender OPQ told of (QueryUinByUid)", "ON_EVENT_GROUP_NEW_MSG", "2", "30005",
       "Eve Card", groupInfo("Eve Card"), "eve", "Eve Card"},
      {"a sender the cache knows nothing of: the name shown stands in", "ON_EVENT_GROUP_NEW_MSG",
       "2", "30006", "Shown", groupInfo("Shown"), "Shown", "Shown"},
      {"a friend (SenderNick empty) the cache knows", "ON_EVENT_FRIEND_NEW_MSG", "1", "30005", "",
       "", "eve", "-"},
      {"a friend the cache does not know", "ON_EVENT_FRIEND_NEW_MSG", "1", "30007", "", "", "",
       "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpqMessage event;
    event.eventName = c.eventName;
    event.fromType = c.fromType;
    if (c.fromType == "1") event.fromUin = c.sender;
    event.senderUin = c.sender;
    event.senderNick = c.senderNick;
    event.groupInfo = c.groupInfo;
    const JsonDocument written = forwardedFor(event);
    EXPECT_EQ(written.getText("sender.nickname"), c.nickname);
    if (c.card == "-") {
      EXPECT_EQ(written.typeAt("sender.card"), kJsonMissing);
    } else {
      EXPECT_EQ(written.getText("sender.card"), c.card);
    }
    // The console shows SenderNick as OPQ sent it.
    EXPECT_NE(lines_.back().find("=" + c.senderNick + "]"), std::string::npos) << lines_.back();
  }
  // The cards seen are the members' cards now: get_group_member_info answers with them.
  members_.storeGroup(20002, {OpqMember{.uin = 30003, .uid = "u_3", .nick = "alice"},
                              OpqMember{.uin = 30004, .uid = "u_4", .nick = "bob"},
                              OpqMember{.uin = 30005, .uid = "u_5", .nick = "eve"}});
  ASSERT_TRUE(members_.members(20002));
  EXPECT_EQ(members_.member(20002, 30003)->card, "Alice Card");
  EXPECT_EQ(members_.member(20002, 30004)->card, "");
  EXPECT_EQ(members_.member(20002, 30005)->card, "Eve Card");

  // A message without GroupInfo (the bot's own echo carries null) tells nothing about the card.
  OpqMessage noInfo;
  noInfo.senderUin = "30005";
  noInfo.msgSeq = "99";
  forwardedFor(noInfo);
  EXPECT_EQ(members_.member(20002, 30005)->card, "Eve Card");
  // Another account's group is not this bot's: its cards are not kept.
  OpqMessage otherAccount;
  otherAccount.currentQq = "10001";
  otherAccount.toUin = "10001";
  otherAccount.senderUin = "30004";
  otherAccount.groupInfo = groupInfo("not here");
  forwardedFor(otherAccount);
  EXPECT_EQ(members_.member(20002, 30004)->card, "");
}

// MsgBody's lists hold objects; anything else in them (OPQ writes null for an empty list, a
// broken or hostile peer anything) is no image and no mention.
TEST_F(SenderNameTest, ListEntriesThatAreNoObjectsAreSkipped) {
  OpqMessage event;
  event.content = "@cat hi";
  event.atUinLists = R"([null,7,"@x",[],{"Uin":10001,"Nick":"cat"}])";
  event.images = R"([null,1,"img",{"FileMd5":"ABC","Url":"http://u"},[{"FileMd5":"NO"}]])";
  JsonDocument written = forwardedFor(event);
  EXPECT_EQ(written.getText("raw_message"),
            "[CQ:at,qq=10001] hi[CQ:image,file=ABC.image,url=http://u]");

  // 100,000 nulls and no text: nothing to forward, and nothing built of them.
  std::string nulls = "[";
  for (int i = 0; i < 100000; ++i) nulls += i == 0 ? "null" : ",null";
  nulls += "]";
  OpqMessage flood;
  flood.msgSeq = "2";
  flood.content = "";
  flood.images = nulls;
  flood.atUinLists = nulls;
  forwardedFor(flood);
  EXPECT_TRUE(forwarded_.empty());
  flood.content = "text";
  written = forwardedFor(flood);
  EXPECT_EQ(written.getText("raw_message"), "text");
  // A list that is an object is no list.
  OpqMessage objectList;
  objectList.msgSeq = "3";
  objectList.images = R"({"FileMd5":"ABC","Url":"http://u"})";
  EXPECT_EQ(forwardedFor(objectList).getText("raw_message"), "hello");
}

// The sender's role comes from the member cache; the first message of a group the cache does not
// know goes out at once as from a "member" while the group's members are fetched.
TEST(SenderRoleTest, RolesFromTheMemberListOnceFetched) {
  MemberCache members;
  FakeOpqClient opq;
  opq.setReply("GetGroupMemberLists",
               FakeOpqReply::data(R"({"MemberLists":[{"Uin":30003,"Uid":"u_3","Nick":"alice",)"
                                  R"("MemberFlag":1,"Level":7}],"LastBuffer":""})"));
  std::vector<std::string> forwarded;
  EventIntake intake(IntakeServices{
      .botQq = "10000",
      .forward = [&](std::string_view json) { forwarded.emplace_back(json); },
      .log = [](ConsoleLine) {},
      .members = &members,
      .opq = &opq,
  });
  auto sender = [&](size_t i) {
    JsonDocument event;
    EXPECT_TRUE(event.parse(forwarded.at(i)));
    return event.getText("sender.role") + "/" + event.getText("sender.level");
  };
  intake.handle(OpqMessage{}.text());
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(sender(0), "member/");
  ASSERT_TRUE(opq.waitForCalls(1));
  for (int i = 0; i < 1000 && !members.hasFreshListing(20002); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  intake.handle(OpqMessage{}.text());
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(sender(1), "owner/7");
  EXPECT_EQ(opq.callCount(), 1u);
}

}  // namespace
}  // namespace bridge
