// The simulated OPQ against the bridge's own OPQ client (LibcurlOpqClient): every call the bridge
// makes, answered from the simulated world, with the events OPQ pushes because of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/bridge_process.h"
#include "fakes/fake_opq.h"
#include "opq/libcurl_opq_client.h"
#include "opq/opq_api.h"
#include "sim/event_listener.h"
#include "sim/media.h"
#include "sim/opq_commands.h"
#include "sim/opq_events.h"
#include "sim/playground.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using fakes::FakeOpq;
using sim::Json;
using testing::EventListener;

constexpr int64_t kNow = 1750000000;
constexpr int64_t kBot = 3000000001;
constexpr int64_t kTestGroup = 100100101;  // the bot is admin, 20000001 owner
constexpr int64_t kChatGroup = 100100102;  // the bot is a plain member
constexpr int64_t kDevGroup = 100100103;   // the bot owns it
constexpr int64_t kXiaoming = 20000002;    // a member of the test group and a friend
constexpr int64_t kAlice = 20000003;

sim::World smallPagedWorld() {
  sim::World world = sim::World::defaultWorld(kNow);
  world.pageSizes = {2, 3, 2};
  return world;
}

class SimOpqClientTest : public ::testing::Test {
 protected:
  SimOpqClientTest()
      : opq_(sim::SimulatorOptions{
            .simulateWorld = true, .world = smallPagedWorld(), .clock = [] { return kNow; }}),
        client_({.port = opq_.portText(), .botQq = std::to_string(kBot)}),
        events_(opq_.port()) {}

  void SetUp() override {
    // The login comes first on every event connection: once it is here, events reach us.
    ASSERT_TRUE(events_.next("ON_EVENT_LOGIN_SUCCESS"));
  }

  sim::World world() { return opq_.simulator().world(); }
  const sim::Member* member(const sim::World& world, int64_t group, int64_t uin) {
    return const_cast<sim::World&>(world).findMember(group, uin);
  }
  std::string uid(int64_t uin) { return sim::uidFor(uin); }

  // A message from a person, as the page sends it; its stored sequence number.
  int64_t userSays(const std::string& chat, int64_t from, const std::string& text) {
    int64_t seq = 0;
    opq_.simulator().changeWorld([&](sim::World& w) {
      sim::PageOutcome outcome =
          sim::sendAsUser(w, {{"chat", chat}, {"from", from}, {"content", text}}, kNow, "");
      for (const Json& event : outcome.events) opq_.simulator().pushEvent(event);
      seq = outcome.result.value("seq", int64_t{0});
    });
    return seq;
  }

  FakeOpq opq_;
  LibcurlOpqClient client_;
  EventListener events_;
};

TEST_F(SimOpqClientTest, EveryEventClientIsToldOfTheLoginFirst) {
  EventListener another(opq_.port());
  std::optional<Json> login = another.next("ON_EVENT_LOGIN_SUCCESS");
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["CurrentQQ"], kBot);
  EXPECT_EQ((*login)["CurrentPacket"]["EventData"]["Uin"], kBot);
}

TEST_F(SimOpqClientTest, ListsComePageByPageAndTheClientFollowsEveryPage) {
  OpqResult<OpqGroupPage> first = client_.groupListPage("");
  ASSERT_TRUE(first.ok()) << first.status.describe();
  EXPECT_EQ(first.value.groups.size(), 2u);
  EXPECT_FALSE(first.value.lastBuffer.empty());

  OpqResult<std::vector<OpqGroup>> groups = client_.allGroups();
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups.value.size(), 3u);
  EXPECT_EQ(groups.value[0].groupCode, kTestGroup);
  EXPECT_EQ(groups.value[0].memberCount, 8);
  EXPECT_EQ(groups.value[0].maxMemberCount, 500);
  EXPECT_EQ(groups.value[2].groupName, "Bot Dev");

  OpqResult<std::vector<OpqMember>> members = client_.allMembers(kTestGroup);
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members.value.size(), 8u);  // three pages of three
  EXPECT_EQ(members.value[0].memberFlag, 1);
  EXPECT_EQ(members.value[1].uin, kBot);
  EXPECT_EQ(members.value[1].memberFlag, 2);
  EXPECT_EQ(members.value[3].uin, kXiaoming);
  EXPECT_EQ(members.value[3].uid, uid(kXiaoming));
  EXPECT_EQ(members.value[3].uid.substr(0, 2), "u_");
  EXPECT_EQ(members.value[3].level, 12);
  EXPECT_EQ(members.value[3].joinTime, kNow - 200 * 86400);
  EXPECT_EQ(members.value[4].nick, "Alice");
  // The current API's pages carry no GroupCard: 老王's card is in his messages only.
  EXPECT_EQ(members.value[0].card, "");
  EXPECT_EQ(member(world(), kTestGroup, members.value[0].uin)->card, "老王");

  OpqResult<std::vector<OpqFriend>> friends = client_.allFriends();
  ASSERT_TRUE(friends.ok());
  ASSERT_EQ(friends.value.size(), 3u);
  EXPECT_EQ(friends.value[1].uin, kAlice);
  EXPECT_EQ(friends.value[1].uid, uid(kAlice));

  EXPECT_FALSE(client_.memberPage(999, "").ok()) << "a group the bot is not in";
}

TEST_F(SimOpqClientTest, AGroupSendIsStoredAnsweredAndEchoedWithItsMentionImageAndQuote) {
  const int64_t asked = userSays(sim::groupChatKey(kTestGroup), kXiaoming, "/ping");
  ASSERT_GT(asked, 0);
  std::optional<Json> pushed = events_.next("ON_EVENT_GROUP_NEW_MSG");  // the member's message
  ASSERT_TRUE(pushed);
  // As QQ shows the member: SenderNick is the card (明明), GroupInfo.GroupCard the card.
  EXPECT_EQ((*pushed)["CurrentPacket"]["EventData"]["MsgHead"]["SenderNick"], "明明");
  EXPECT_EQ((*pushed)["CurrentPacket"]["EventData"]["MsgHead"]["GroupInfo"]["GroupCard"], "明明");

  OpqResult<OpqUploaded> image = client_.upload(
      {.commandId = kUploadGroupImage, .base64Buf = std::string(sim::kLoginQrPngBase64)});
  ASSERT_TRUE(image.ok()) << image.status.describe();
  const std::string png = *sim::base64Decode(sim::kLoginQrPngBase64);
  EXPECT_EQ(image.value.fileMd5, sim::md5Base64(png));
  EXPECT_EQ(image.value.fileSize, static_cast<int64_t>(png.size()));

  const sim::ChatEntry question = world().chat(sim::groupChatKey(kTestGroup)).entries.back();
  OpqResult<OpqSendReceipt> sent = client_.sendMessage(
      {.toType = kOpqToGroup,
       .toUin = kTestGroup,
       .content = "@明明 pong",
       .atUinLists = {{kXiaoming, "明明"}},
       .images = {{image.value.fileId, image.value.fileMd5, image.value.fileSize}},
       .replyTo = OpqReplyTo{question.seq, question.time, static_cast<int64_t>(question.uid)}});
  ASSERT_TRUE(sent.ok()) << sent.status.describe();
  EXPECT_EQ(sent.value.msgSeq, asked + 1);
  EXPECT_EQ(sent.value.msgTime, kNow);

  std::optional<Json> echo = events_.next("ON_EVENT_GROUP_NEW_MSG");
  ASSERT_TRUE(echo);
  const Json& head = (*echo)["CurrentPacket"]["EventData"]["MsgHead"];
  const Json& body = (*echo)["CurrentPacket"]["EventData"]["MsgBody"];
  EXPECT_EQ(head["SenderUin"], kBot);
  EXPECT_EQ(head["FromUin"], kTestGroup);
  EXPECT_EQ(head["FromType"], 2);
  EXPECT_EQ(head["MsgType"], 82);
  EXPECT_EQ(head["MsgSeq"], sent.value.msgSeq);
  EXPECT_NE(head["MsgRandom"], 0);
  EXPECT_GT(head["MsgUid"].get<uint64_t>(), uint64_t{1} << 53);
  EXPECT_EQ(head["GroupInfo"]["GroupCode"], kTestGroup);
  EXPECT_EQ(body["AtUinLists"][0]["Uin"], kXiaoming);
  EXPECT_EQ(body["AtUinLists"][0]["Uid"], uid(kXiaoming));
  EXPECT_EQ(body["Images"][0]["FileId"], image.value.fileId);
  const std::string url = body["Images"][0]["Url"];
  EXPECT_NE(url.find("&"), std::string::npos);
  EXPECT_EQ(body["Images"][0]["Width"], sim::pictureInfo(png)->width);

  const sim::ChatEntry answer = world().chat(sim::groupChatKey(kTestGroup)).entries.back();
  EXPECT_EQ(answer.senderUin, kBot);
  ASSERT_TRUE(answer.quote);
  EXPECT_EQ(answer.quote->seq, question.seq);
  EXPECT_EQ(answer.quote->senderUin, kXiaoming);
  EXPECT_EQ(answer.quote->text, "/ping");

  // The image is served where the event says.
  std::string fetched = HttpRequest(url);
  EXPECT_EQ(fetched, png);

  // A member without a card: SenderNick is the nickname, GroupCard empty.
  userSays(sim::groupChatKey(kTestGroup), kAlice, "no card");
  pushed = events_.next("ON_EVENT_GROUP_NEW_MSG");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["CurrentPacket"]["EventData"]["MsgHead"]["SenderNick"], "Alice");
  EXPECT_EQ((*pushed)["CurrentPacket"]["EventData"]["MsgHead"]["GroupInfo"]["GroupCard"], "");
}

TEST_F(SimOpqClientTest, PrivateSendsGoToFriendsAndTemporaryChatsOnly) {
  const struct {
    OpqSendRequest request;
    bool accepted;
    const char* chat;
  } cases[] = {
      {{.toType = kOpqToFriend, .toUin = kAlice, .content = "hi"}, true, "friend:20000003"},
      {{.toType = kOpqToTemporary, .toUin = 20000004, .groupCode = kTestGroup, .content = "hi"},
       true,
       "temp:100100101:20000004"},
      {{.toType = kOpqToFriend, .toUin = 20000004, .content = "not a friend"}, false, nullptr},
      {{.toType = kOpqToTemporary, .toUin = 20000004, .groupCode = kChatGroup, .content = "x"},
       false,
       nullptr},
      {{.toType = kOpqToGroup, .toUin = 999, .content = "no such group"}, false, nullptr},
      {{.toType = kOpqToGroup, .toUin = kTestGroup, .content = "  "}, false, nullptr},
  };
  for (const auto& c : cases) {
    OpqResult<OpqSendReceipt> sent = client_.sendMessage(c.request);
    EXPECT_EQ(sent.ok(), c.accepted) << c.request.content << ": " << sent.status.describe();
    if (!c.accepted) {
      EXPECT_EQ(sent.status.failure, OpqFailure::kRefused);
      continue;
    }
    std::optional<Json> echo = events_.next("ON_EVENT_FRIEND_NEW_MSG");
    ASSERT_TRUE(echo);
    const Json& head = (*echo)["CurrentPacket"]["EventData"]["MsgHead"];
    EXPECT_EQ(head["SenderUin"], kBot);
    EXPECT_EQ(head["ToUin"], c.request.toUin);
    EXPECT_EQ(head["FromType"], c.request.toType == kOpqToTemporary ? 3 : 1);
    EXPECT_EQ(world().chat(c.chat).entries.back().content, "hi");
  }
}

TEST_F(SimOpqClientTest, UploadsTakeBase64LocalFilesAndUrlsAndVoicesGetAToken) {
  fakes::TempDirectory dir;
  const std::string png = *sim::base64Decode(sim::kLoginQrPngBase64);
  std::ofstream(dir.path() + "/a.png", std::ios::binary) << png;
  fakes::FakePeer picturesHere("");
  picturesHere.setHttpHandler([&](const fakes::RecordedRequest&) {
    return fakes::FakeHttpResponse{200, png, "image/png", {}, false};
  });

  OpqResult<OpqUploaded> fromUrl = client_.upload(
      {.fileUrl = "http://127.0.0.1:" + std::to_string(picturesHere.port()) + "/p.png"});
  ASSERT_TRUE(fromUrl.ok()) << fromUrl.status.describe();
  EXPECT_EQ(fromUrl.value.fileMd5, sim::md5Base64(png));
  OpqResult<OpqUploaded> offMachine = client_.upload({.fileUrl = "https://example.invalid/p.png"});
  ASSERT_TRUE(offMachine.ok()) << "accepted and recorded without fetching";
  EXPECT_EQ(offMachine.value.fileMd5, sim::md5Base64("https://example.invalid/p.png"));
  OpqResult<OpqUploaded> voice =
      client_.upload({.commandId = kUploadGroupVoice, .base64Buf = "AAECAwQ="});
  ASSERT_TRUE(voice.ok());
  EXPECT_FALSE(voice.value.fileToken.empty());
  EXPECT_EQ(voice.value.fileSize, 5);
  EXPECT_FALSE(client_.upload({.base64Buf = "bm90IGEgcGljdHVyZQ=="}).ok()) << "no picture";

  // FilePath: OPQ reads a file of its own machine.
  std::string reply =
      opqPost(opqUploadUrl(opq_.portText(), std::to_string(kBot)),
              R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{"CommandId":2,"FilePath":")" + dir.path() +
                  R"(/a.png"}})");
  EXPECT_EQ(Json::parse(reply)["ResponseData"]["FileSize"], png.size());
}

TEST_F(SimOpqClientTest, GroupOperationsChangeTheWorldWithinTheBotsRights) {
  ASSERT_TRUE(
      client_
          .groupOp(
              {.opCode = kGroupOpBan, .group = kTestGroup, .uid = uid(kXiaoming), .banTime = 600})
          .ok());
  EXPECT_EQ(member(world(), kTestGroup, kXiaoming)->bannedUntil, kNow + 600);
  EXPECT_EQ(world().chat(sim::groupChatKey(kTestGroup)).entries.back().systemKind, "ban");
  ASSERT_TRUE(
      client_
          .groupOp(
              {.opCode = kGroupOpBan, .group = kTestGroup, .uid = uid(kXiaoming), .banTime = 0})
          .ok());
  EXPECT_EQ(member(world(), kTestGroup, kXiaoming)->bannedUntil, 0);

  ASSERT_TRUE(client_
                  .groupOp({.opCode = kGroupOpSetCard,
                            .group = kTestGroup,
                            .uid = uid(kAlice),
                            .nick = "Alice-card"})
                  .ok());
  EXPECT_EQ(member(world(), kTestGroup, kAlice)->card, "Alice-card");

  ASSERT_TRUE(
      client_.groupOp({.opCode = kGroupOpKick, .group = kTestGroup, .uid = uid(kAlice)}).ok());
  EXPECT_EQ(member(world(), kTestGroup, kAlice), nullptr);
  std::optional<Json> exit = events_.next("ON_EVENT_GROUP_EXIT");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["CurrentPacket"]["EventData"]["Event"]["Uid"], uid(kAlice));
  EXPECT_EQ((*exit)["CurrentPacket"]["EventData"]["MsgHead"]["MsgType"], 34);

  const struct {
    OpqGroupOpRequest request;
    const char* why;
  } refused[] = {
      {{.opCode = kGroupOpBan, .group = kTestGroup, .uid = uid(20000001), .banTime = 60},
       "the owner outranks an admin"},
      {{.opCode = kGroupOpBan, .group = kTestGroup, .uid = uid(20000007), .banTime = 60},
       "an admin does not outrank an admin"},
      {{.opCode = kGroupOpKick, .group = kChatGroup, .uid = uid(kXiaoming)},
       "a plain member has no rights"},
      {{.opCode = kGroupOpBan, .group = kTestGroup, .uid = "u_nobody", .banTime = 60},
       "no such member"},
      {{.opCode = kGroupOpBan, .group = kTestGroup, .uid = uid(kXiaoming), .banTime = 40 * 86400},
       "longer than 30 days"},
      {{.opCode = kGroupOpLeave, .group = kDevGroup}, "the owner cannot leave"},
      {{.opCode = 1234, .group = kTestGroup, .uid = uid(kXiaoming)}, "unknown OpCode"},
  };
  for (const auto& c : refused) {
    OpqResult<OpqNothing> result = client_.groupOp(c.request);
    EXPECT_EQ(result.status.failure, OpqFailure::kRefused) << c.why;
    EXPECT_FALSE(result.status.errMsg.empty()) << c.why;
  }

  ASSERT_TRUE(client_.groupOp({.opCode = kGroupOpLeave, .group = kChatGroup}).ok());
  OpqResult<std::vector<OpqGroup>> groups = client_.allGroups();
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(groups.value.size(), 2u);
}

TEST_F(SimOpqClientTest, RecallsNeedTheMessagesRandomAndTheRightToRecall) {
  ASSERT_TRUE(client_.sendMessage({.toUin = kTestGroup, .content = "oops"}).ok());
  std::optional<Json> echo = events_.next("ON_EVENT_GROUP_NEW_MSG");
  ASSERT_TRUE(echo);
  const Json& head = (*echo)["CurrentPacket"]["EventData"]["MsgHead"];
  const int64_t seq = head["MsgSeq"];
  const int64_t random = head["MsgRandom"];

  EXPECT_FALSE(client_.revokeGroupMessage({kTestGroup, seq, random + 1}).ok());
  ASSERT_TRUE(client_.revokeGroupMessage({kTestGroup, seq, random}).ok());
  EXPECT_FALSE(client_.revokeGroupMessage({kTestGroup, seq, random}).ok()) << "already recalled";
  EXPECT_FALSE(client_.revokeGroupMessage({kTestGroup, 1, 1}).ok()) << "no such message";

  const int64_t ownersSeq = userSays(sim::groupChatKey(kTestGroup), 20000001, "owner speaks");
  const int64_t membersSeq = userSays(sim::groupChatKey(kTestGroup), kXiaoming, "member speaks");
  auto randomOf = [&](int64_t s) {
    sim::World now = world();
    for (const auto& e : now.chat(sim::groupChatKey(kTestGroup)).entries) {
      if (e.seq == s) return e.random;
    }
    return int64_t{0};
  };
  EXPECT_FALSE(client_.revokeGroupMessage({kTestGroup, ownersSeq, randomOf(ownersSeq)}).ok());
  EXPECT_TRUE(client_.revokeGroupMessage({kTestGroup, membersSeq, randomOf(membersSeq)}).ok());
}

TEST_F(SimOpqClientTest, UidsResolveToProfiles) {
  OpqResult<OpqUserProfile> alice = client_.queryUinByUid(uid(kAlice));
  ASSERT_TRUE(alice.ok()) << alice.status.describe();
  EXPECT_EQ(alice.value.uin, kAlice);
  EXPECT_EQ(alice.value.nick, "Alice");
  EXPECT_EQ(alice.value.sex, 2);
  EXPECT_EQ(client_.queryUinByUid("u_unknown").status.failure, OpqFailure::kRefused);
}

TEST_F(SimOpqClientTest, FriendAndGroupRequestsAreAnsweredThroughTheirNotifyValues) {
  opq_.simulator().changeWorld([&](sim::World& w) {
    sim::PageOutcome outcome = sim::runPageEvent(
        w, {{"kind", "friend_request"}, {"uin", 20000099}, {"nick", "Zed"}}, kNow);
    for (const Json& e : outcome.events) opq_.simulator().pushEvent(e);
  });
  std::optional<Json> asked = events_.next("ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY");
  ASSERT_TRUE(asked);
  const Json& data = (*asked)["CurrentPacket"]["EventData"];
  EXPECT_EQ(data["Status"], 1);
  ASSERT_TRUE(client_.answerFriendRequest({data["ReqUid"], 3}).ok());
  EXPECT_TRUE(world().isFriend(20000099));
  std::optional<Json> added = events_.next("ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY");
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["CurrentPacket"]["EventData"]["Status"], 3);
  EXPECT_FALSE(client_.answerFriendRequest({data["ReqUid"], 3}).ok()) << "answered already";

  for (const char* kind : {"join_request", "group_invitation"}) {
    opq_.simulator().changeWorld([&](sim::World& w) {
      sim::PageOutcome outcome = sim::runPageEvent(
          w, {{"kind", kind}, {"group", kTestGroup}, {"uin", 20000098}, {"invitor", kAlice}}, kNow);
      for (const Json& e : outcome.events) opq_.simulator().pushEvent(e);
    });
    std::optional<Json> notify = events_.next("ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY");
    ASSERT_TRUE(notify) << kind;
    const Json& request = (*notify)["CurrentPacket"]["EventData"];
    const int64_t group = request["GroupCode"];
    const OpqGroupRequestAnswer answer{request["MsgSeq"], request["MsgType"], group, 1};
    EXPECT_FALSE(client_.answerGroupRequest({answer.msgSeq, answer.msgType + 7, group, 1}).ok());
    ASSERT_TRUE(client_.answerGroupRequest(answer).ok()) << kind;
    if (request["MsgType"] == 1) {
      EXPECT_NE(member(world(), kTestGroup, 20000098), nullptr);
      std::optional<Json> joined = events_.next("ON_EVENT_GROUP_JOIN");
      ASSERT_TRUE(joined);
      // {AdminUid, Uid} and nothing else: the inviter was in the request's notify.
      EXPECT_EQ((*joined)["CurrentPacket"]["EventData"]["Event"],
                Json({{"AdminUid", uid(kBot)}, {"Uid", uid(20000098)}}));
    } else {
      EXPECT_EQ(request["MsgType"], 2);
      EXPECT_EQ(request["InvitorUid"], uid(kAlice));
      EXPECT_NE(member(world(), group, kBot), nullptr) << "the bot joined the new group";
    }
  }
}

TEST_F(SimOpqClientTest, TheLoginQrCodeIsAPicture) {
  OpqResult<std::string> qr = client_.loginQrImage();
  ASSERT_TRUE(qr.ok()) << qr.status.describe();
  EXPECT_TRUE(sim::pictureInfo(sim::base64Decode(qr.value).value_or("")));
}

TEST_F(SimOpqClientTest, UnknownCommandsAreRefusedAndTestOverridesWinOverTheWorld) {
  const std::string url = opqCommandUrl(opq_.portText(), std::to_string(kBot));
  Json unknown = Json::parse(opqPost(url, R"({"CgiCmd":"NoSuchCmd","CgiRequest":{}})"));
  EXPECT_NE(unknown["CgiBaseResponse"]["Ret"], 0);
  EXPECT_NE(unknown["CgiBaseResponse"]["ErrMsg"].get<std::string>().find("NoSuchCmd"),
            std::string::npos);

  opq_.setReply("GetGroupLists",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"GroupLists":[]}})");
  OpqResult<std::vector<OpqGroup>> canned = client_.allGroups();
  ASSERT_TRUE(canned.ok());
  EXPECT_TRUE(canned.value.empty());
  opq_.setHandler([](const fakes::RecordedRequest&) {
    return fakes::FakeHttpResponse{
        200, R"({"CgiBaseResponse":{"Ret":7,"ErrMsg":"busy"}})", "application/json", {}, false};
  });
  EXPECT_EQ(client_.allMembers(kTestGroup).status.ret, 7);
  EXPECT_EQ(opq_.requestsFor("GetGroupMemberLists").size(), 1u) << "recorded as before";
}

// The world file: loaded at start, saved after a change and at the end, never written over
// when it could not be read.
TEST(SimWorldFileTest, AChatAndItsHistorySurviveARestart) {
  fakes::TempDirectory dir;
  const std::string file = dir.path() + "/world.json";
  {
    sim::Simulator first({.simulateWorld = true, .worldFile = file});
    ASSERT_TRUE(first.loadError().empty());
    first.changeWorld([](sim::World& w) {
      w.groups.push_back(sim::Group{424242, "kept", 0, 10, {{.uin = w.bot.uin, .flag = 1}}});
      sim::sendAsUser(w, {{"chat", "friend:20000003"}, {"from", kAlice}, {"content", "remember"}},
                      kNow, "");
    });
  }
  sim::Simulator second({.simulateWorld = true, .worldFile = file});
  ASSERT_TRUE(second.loadError().empty()) << second.loadError();
  sim::World world = second.world();
  ASSERT_NE(world.findGroup(424242), nullptr);
  EXPECT_EQ(world.chat("friend:20000003").entries.back().content, "remember");

  std::ofstream(dir.path() + "/bad.json") << "{not json";
  sim::Simulator broken({.simulateWorld = true, .worldFile = dir.path() + "/bad.json"});
  EXPECT_FALSE(broken.loadError().empty());
  EXPECT_FALSE(broken.saveWorld());
  std::ifstream in(dir.path() + "/bad.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

}  // namespace
}  // namespace bridge
