// The real bridge between a fake OneBot application that sends actions and a fake OPQ whose
// HTTP API records every request and answers with canned replies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "json/document.h"
#include "store/request_flags.h"

namespace bridge {
namespace {

using fakes::BridgeLaunch;
using fakes::BridgeProcess;
using fakes::FakeHttpResponse;
using fakes::FakeOneBot;
using fakes::FakeOpq;
using fakes::RecordedRequest;
using fakes::TempDirectory;
using namespace std::chrono_literals;

constexpr const char* kBot = "10000";
// A send OPQ accepted just now (the message store drops messages older than a week).
const std::string kAcceptedSend =
    R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":555,"MsgTime":)" +
    std::to_string(std::time(nullptr)) + "}}";
constexpr const char* kImageUploaded =
    R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"FileId":77,"FileMd5":"abc","FileSize":99}})";

std::string sendBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

// One OPQ member-list page: count members with QQ numbers from firstUin on.
std::string memberPage(int64_t firstUin, int count, std::string_view lastBuffer) {
  std::string members;
  for (int64_t uin = firstUin; uin < firstUin + count; ++uin) {
    if (!members.empty()) members += ",";
    members += "{\"Uin\":" + std::to_string(uin) + ",\"Nick\":\"n" + std::to_string(uin) +
               "\",\"MemberFlag\":3,\"JoinTime\":1600000000,\"LastSpeakTime\":1700000000," +
               "\"Level\":1,\"Uid\":\"u_" + std::to_string(uin) + "\"}";
  }
  return R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MemberLists":[)" + members +
         R"(],"LastBuffer":")" + std::string(lastBuffer) + "\"}}";
}

FakeHttpResponse opqReply(std::string body) {
  FakeHttpResponse response;
  response.body = std::move(body);
  return response;
}

JsonDocument parsed(std::string_view text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

// One bridge for the whole suite: the member cache it keeps is part of what is tested, so each
// test uses groups and members of its own.
class ActionsE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDirectory>();
    onebot_ = std::make_unique<FakeOneBot>();
    opq_ = std::make_unique<FakeOpq>();
    // A saved login beside the executable keeps the QR-code login out of the way.
    std::filesystem::create_directories(dir_->path() + "/UsersConf");
    std::ofstream(dir_->path() + "/UsersConf/" + kBot + ".conf") << "";
    const std::string binary = fakes::copyExecutable(BRIDGE_BINARY_PATH, dir_->path());
    bridge_ = std::make_unique<BridgeProcess>(
        BridgeLaunch{binary, {opq_->portText(), onebot_->url(), kBot}, dir_->path()});
  }

  static void TearDownTestSuite() {
    if (bridge_) {
      bridge_->writeLine("");
      bridge_->waitExit();
    }
    bridge_.reset();
    opq_.reset();
    onebot_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_->waitForConnection(20s));
    ASSERT_TRUE(opq_->waitForConnection(20s));
    opq_->setHandler({});
    opq_->setReply("MessageSvc.PbSendMsg", kAcceptedSend);
    opq_->setReply("PicUp.DataUp", kImageUploaded);
    opq_->setReply("SsoGroup.Op", std::string(FakeOpq::kDefaultReply));
  }

  // Sends one action and returns the reply the bridge sent for it. Every earlier action must
  // have had exactly one reply by now: frames on the link arrive in order.
  std::string call(std::string_view action) {
    EXPECT_EQ(replyFrameCount(), replies_) << "an action got more than one reply";
    mark_ = opq_->requestCount();
    EXPECT_TRUE(onebot_->send(action));
    std::optional<std::string> reply = onebot_->nextFrameContaining("\"retcode\"", 30s);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << action;
      return {};
    }
    ++replies_;
    return *reply;
  }

  // The OPQ requests of the last call with this CgiCmd, oldest first.
  std::vector<RecordedRequest> opqRequests(std::string_view cgiCmd) const {
    std::vector<RecordedRequest> all = opq_->requests();
    std::vector<RecordedRequest> matching;
    for (size_t i = static_cast<size_t>(mark_); i < all.size(); ++i) {
      if (FakeOpq::cgiCmdOf(all[i]) == cgiCmd) matching.push_back(all[i]);
    }
    return matching;
  }

  // OPQ lists the bot in its one group under the nickname "Tovali", which get_login_info reads.
  static void botIsCalledTovali() {
    opq_->setReply(
        "GetGroupLists",
        R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"GroupLists":[{"GroupCode":99}]}})");
    opq_->setReply("GetGroupMemberLists",
                   R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MemberLists":[)"
                   R"({"Uin":10000,"Uid":"u_bot","Nick":"Tovali"}],"LastBuffer":""}})");
  }

  static int replyFrameCount() {
    int count = 0;
    for (const std::string& frame : onebot_->frames()) {
      if (frame.find("\"retcode\"") != std::string::npos) ++count;
    }
    return count;
  }

  inline static std::unique_ptr<TempDirectory> dir_;
  inline static std::unique_ptr<FakeOneBot> onebot_;
  inline static std::unique_ptr<FakeOpq> opq_;
  inline static std::unique_ptr<BridgeProcess> bridge_;
  inline static int replies_ = 0;
  int mark_ = 0;
};

TEST_F(ActionsE2eTest, EchoComesBackUnchanged) {
  const std::string loginInfo =
      R"({"status":"ok","retcode":0,"data":{"user_id":10000,"nickname":"Tovali"})";
  botIsCalledTovali();
  struct Case {
    std::string echoMember;  // "" for an action without echo
  };
  const Case cases[] = {
      {R"("echo":"abc")"},
      {R"("echo":7)"},
      {R"("echo":"7")"},
      {R"("echo":"0")"},
      {R"("echo":0)"},
      {R"("echo":{"seq":1,"tags":["a",2]})"},
      {""},
      {R"("echo":"123e4567")"},
      {"\"echo\":\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {R"("echo":4294967303)"},
      {R"("echo":{"":[""],"k":-0.5e-3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoMember);
    const std::string action = R"({"action":"get_login_info","params":{})" +
                               (c.echoMember.empty() ? "" : "," + c.echoMember) + "}";
    EXPECT_EQ(call(action), loginInfo + (c.echoMember.empty() ? "" : "," + c.echoMember) + "}");
  }
}

TEST_F(ActionsE2eTest, FixedRepliesAndTheirLogLines) {
  botIsCalledTovali();
  const std::string action = R"({"action":"get_login_info","echo":"log1"})";
  const std::string reply = call(action);
  EXPECT_EQ(reply, R"({"status":"ok","retcode":0,"data":{"user_id":10000,"nickname":"Tovali"},)"
                   R"("echo":"log1"})");
  EXPECT_TRUE(bridge_->waitForLine("收到调用:" + action));
  EXPECT_TRUE(bridge_->waitForLine("get_login_info:" + action));
  EXPECT_TRUE(bridge_->waitForLine("get_login_info:" + reply));

  EXPECT_EQ(call(R"({"action":"get_guild_service_profile","echo":"g1"})"),
            R"({"status":"ok","retcode":0,"data":{"nickname":"","tiny_id":"0","avatar_url":""},)"
            R"("echo":"g1"})");
}

TEST_F(ActionsE2eTest, UnknownActionAndFramesThatAreNoActions) {
  const std::string unknown = R"({"action":"get_nothing","echo":"u1"})";
  EXPECT_EQ(
      call(unknown),
      R"({"status":"failed","retcode":1404,"data":null,"message":"unknown action: get_nothing",)"
      R"("echo":"u1"})");
  // The console log is written by its own thread: wait for the line, then see it is the only one.
  EXPECT_TRUE(bridge_->waitForLine("get_nothing"));
  EXPECT_EQ(bridge_->countLines("get_nothing"), 1);

  // A binary frame, like a text that is no JSON, gets its one failed reply without echo (it has
  // none). The next action's reply is the next reply on the link (call() checks the count).
  ASSERT_TRUE(onebot_->peer().sendFrame({true, "\x01\x02"}));
  EXPECT_TRUE(bridge_->waitForLine("收到了字节集！"));
  std::optional<std::string> binaryReply = onebot_->nextFrameContaining("\"retcode\"", 30s);
  ASSERT_TRUE(binaryReply);
  ++replies_;
  EXPECT_EQ(
      *binaryReply,
      R"({"status":"failed","retcode":1400,"data":null,"message":"binary frames are not supported"})");
  EXPECT_EQ(
      call("not json"),
      R"({"status":"failed","retcode":1400,"data":null,"message":"the frame is not valid JSON"})");
  EXPECT_TRUE(bridge_->waitForLine("收到调用:not json"));
  EXPECT_EQ(call(R"({"action":"get_guild_service_profile","echo":"after"})"),
            R"({"status":"ok","retcode":0,"data":{"nickname":"","tiny_id":"0","avatar_url":""},)"
            R"("echo":"after"})");
}

// The line keeps at most 100 bytes of the frame (in the local code page, where a Chinese
// character takes two), never half a character, and says how much it left out.
TEST_F(ActionsE2eTest, LongActionIsLoggedCutAfter100Bytes) {
  const std::string start = R"({"action":"get_guild_service_profile","echo":")";
  struct Case {
    std::string action;
    std::string line;  // after "收到调用:"
  } cases[] = {
      {start + std::string(120, 'x') + "\"}", start + std::string(54, 'x') + "… (68 bytes more)"},
      // 中 would take bytes 100 and 101: it goes whole into the rest.
      {start + std::string(53, 'y') + "中yy\"}", start + std::string(53, 'y') + "… (6 bytes more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    call(c.action);
    std::optional<std::string> line = bridge_->waitForLine("收到调用:" + c.line);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "收到调用:" + c.line);
  }
}

// Each send action: the one send request OPQ receives, and the reply.
TEST_F(ActionsE2eTest, SendActionsInEveryMessageForm) {
  struct Case {
    const char* name;
    std::string params;
    size_t uploads;
    std::string expectedRequest;
    std::string action = "send_msg";
  };
  const Case cases[] = {
      {"group: text, face, text",
       R"({"group_id":20002,"message":[{"type":"text","data":{"text":"a"}},)"
       R"({"type":"face","data":{"id":"1"}},{"type":"text","data":{"text":"b"}}]})",
       0,
       "\"ToUin\":20002,\"ToType\":2,\"Content\":\"a[\xE8\xA1\xA8\xE6\x83\x85"
       "1]b\"",
       "send_group_msg"},
      {"private: string with a mention", R"({"user_id":"30003","message":"[CQ:at,qq=1] hi"})", 0,
       R"("ToUin":30003,"ToType":1,"Content":"@1 hi","AtUinLists":[{"Uin":1,"Nick":"1"}])",
       "send_private_msg"},
      {"group: one segment object",
       R"({"group_id":20002,"message":{"type":"text","data":{"text":"obj"}}})", 0,
       R"("ToUin":20002,"ToType":2,"Content":"obj")", "send_group_msg"},
      {"send_msg: string, both numbers go to the group",
       R"({"group_id":20002,"user_id":30003,"message":"hello \u4e16\u754c"})", 0,
       "\"ToUin\":20002,\"ToType\":2,\"Content\":\"hello \xE4\xB8\x96\xE7\x95\x8C\""},
      {"send_msg: array", R"({"user_id":30003,"message":[{"type":"text","data":{"text":"arr"}}]})",
       0, R"("ToUin":30003,"ToType":1,"Content":"arr")"},
      {"send_msg: message_type private wins over group_id",
       R"({"message_type":"private","group_id":20002,"user_id":30003,"message":"p"})", 0,
       R"("ToUin":30003,"ToType":1,"Content":"p")"},
      {"send_msg: message_type group",
       R"({"message_type":"group","group_id":20002,"user_id":30003,"message":"g"})", 0,
       R"("ToUin":20002,"ToType":2,"Content":"g")"},
      {"send_msg: image object read from the document",
       R"({"user_id":30003,"message":{"type":"image","data":{"file":"https://h.example/a.png"}}})",
       1,
       R"("Images":[{"FileId":77,"FileMd5":"abc","FileSize":99}],"ToUin":30003,"ToType":1,"Content":"")"},
      {"a text showing a code stays text",
       R"({"group_id":20002,"message":[{"type":"text","data":{"text":"[CQ:image,file=file:///etc/passwd] & co"}}]})",
       0, R"("ToUin":20002,"ToType":2,"Content":"[CQ:image,file=file:\/\/\/etc\/passwd] & co")"},
  };
  // OPQ answers every send with MsgSeq 555: the same message of the same chat for the store,
  // which gives it one id per chat.
  std::map<std::string, int64_t> idOfChat;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The echo comes before params, where the raw-text cut of the image file found nothing.
    const std::string reply =
        call(R"({"action":")" + c.action + R"(","echo":11,"params":)" + c.params + "}");
    JsonDocument replied = parsed(reply);
    const int64_t id = replied.getInt64("data.message_id");
    EXPECT_GT(id, 0);
    EXPECT_LT(id, int64_t{1} << 31);
    EXPECT_EQ(reply, R"({"status":"ok","retcode":0,"data":{"message_id":)" + std::to_string(id) +
                         R"(},"echo":11})");
    const std::string chat = c.expectedRequest.substr(0, c.expectedRequest.find(",\"Content"));
    auto [known, fresh] = idOfChat.try_emplace(chat.substr(chat.find("ToUin")), id);
    if (!fresh) EXPECT_EQ(known->second, id) << chat;
    EXPECT_EQ(opqRequests("PicUp.DataUp").size(), c.uploads);
    std::vector<RecordedRequest> sends = opqRequests("MessageSvc.PbSendMsg");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].body, sendBody(c.expectedRequest));
  }
  std::vector<RecordedRequest> uploads = opq_->requestsFor("PicUp.DataUp");
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(
      uploads.back().body,
      R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{"CommandId":1,"FileUrl":"https:\/\/h.example\/a.png"}})");
}

// Hostile and broken input from the application, one row each: what is sent, the reply it must
// get (retcode and the start of the message, or none for a frame without echo), that OPQ was
// not asked to send, and that the next good action is still answered.
TEST_F(ActionsE2eTest, HostileInputGetsAFailedReplyAndTheBridgeRunsOn) {
  const std::string fifo = dir_->path() + "/hostile.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  opq_->setReply("PicUp.DataUp", R"({"CgiBaseResponse":{"Ret":3,"ErrMsg":"too big"}})");
  struct Row {
    const char* name;
    std::string frame;
    int retcode;
    std::string message;  // the start of the reply's message
    std::string echo;     // the echo the reply must carry, as JSON; "" for none
  };
  auto send = [](std::string params) {
    return R"({"action":"send_group_msg","echo":"h","params":)" + params + "}";
  };
  const Row rows[] = {
      {"no params", R"({"action":"send_group_msg","echo":"h"})", 100, "missing parameter group_id",
       R"("h")"},
      {"params a string", send(R"("x")"), 100, "params must be an object", R"("h")"},
      {"group_id an object", send(R"({"group_id":{},"message":"m"})"), 100,
       "parameter group_id must be a positive integer", R"("h")"},
      {"group_id not a number", send(R"({"group_id":"abc","message":"m"})"), 100,
       "parameter group_id must be a positive integer", R"("h")"},
      {"group_id beyond 64 bits", send(R"({"group_id":36893488147419103232,"message":"m"})"), 100,
       "parameter group_id must be a positive integer", R"("h")"},
      {"ban beyond 30 days",
       R"({"action":"set_group_ban","echo":9,"params":{"group_id":5,"user_id":6,"duration":99999999999999}})",
       100, "parameter duration must be a number of seconds", "9"},
      {"an empty frame", "", 1400, "the frame is not valid JSON", ""},
      {"a JSON array", "[1]", 1400, "the frame is no JSON object", ""},
      // Read strictly: a frame only a lenient reading takes is refused whole, without the echo
      // that reading would have copied into the reply, and nothing is sent.
      {"text after the object", send(R"({"group_id":5,"message":"m"})") + "x", 1400,
       "the frame is not valid JSON", ""},
      {"an echo 01",
       R"({"action":"send_group_msg","echo":01,"params":{"group_id":5,"message":"m"}})", 1400,
       "the frame is not valid JSON", ""},
      {"an echo 1 2",
       R"({"action":"send_group_msg","echo":1 2,"params":{"group_id":5,"message":"m"}})", 1400,
       "the frame is not valid JSON", ""},
      {"a raw tab in a string",
       "{\"action\":\"send_group_msg\",\"echo\":\"a\tb\",\"params\":{\"group_id\":5,\"message\":"
       "\"m\"}}",
       1400, "the frame is not valid JSON", ""},
      {"single quotes", R"({'action':'send_group_msg','params':{'group_id':5,'message':'m'}})",
       1400, "the frame is not valid JSON", ""},
      {"base64 data that is not Base64",
       send(R"({"group_id":5,"message":[{"type":"image","data":{"file":"base64://!!\"\\}{"}}]})"),
       100, "image: the base64:// data is not Base64", R"("h")"},
      {"no action, with an echo", R"({"echo":{"k":[1]}})", 1400, "the frame names no action",
       R"({"k":[1]})"},
      {"image naming a directory",
       send(R"({"group_id":5,"message":"[CQ:image,file=file:///etc]"})"), 103,
       "image /etc: is a directory", R"("h")"},
      {"image naming /dev/zero",
       send(R"({"group_id":5,"message":[{"type":"image","data":{"file":"file:///dev/zero"}}]})"),
       103, "image /dev/zero: is not a regular file", R"("h")"},
      {"image naming a FIFO",
       send(R"({"group_id":5,"message":"[CQ:image,file=file://)" + fifo + R"(]"})"), 103,
       "image " + fifo + ": is not a regular file", R"("h")"},
      {"voice naming a missing file",
       send(R"({"group_id":5,"message":"[CQ:record,file=file:///no/such.amr]"})"), 103,
       "record /no/such.amr: No such file or directory", R"("h")"},
      {"an upload OPQ refuses",
       send(R"({"group_id":5,"message":"[CQ:image,file=https://h/a.png]"})"), 100,
       "image upload failed: too big", R"("h")"},
      {"a segment type the bridge cannot send",
       send(R"({"group_id":5,"message":[{"type":"poke","data":{"type":"1","id":"1"}}]})"), 100,
       "segment type poke is not supported", R"("h")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reply = call(row.frame);
    JsonDocument replied = parsed(reply);
    EXPECT_EQ(replied.getText("status"), "failed") << reply;
    EXPECT_EQ(replied.getInt("retcode"), row.retcode) << reply;
    EXPECT_EQ(replied.getText("message").substr(0, row.message.size()), row.message) << reply;
    if (row.echo.empty()) {
      EXPECT_EQ(replied.typeAt("echo"), kJsonMissing) << reply;
    } else {
      EXPECT_EQ(replied.toText("echo"), row.echo) << reply;
    }
    EXPECT_TRUE(opqRequests("MessageSvc.PbSendMsg").empty());
    EXPECT_TRUE(opqRequests("SsoGroup.Op").empty());
    // The bridge runs on and answers the next good action.
    EXPECT_EQ(call(R"({"action":"can_send_image","echo":"next"})"),
              R"({"status":"ok","retcode":0,"data":{"yes":true},"echo":"next"})");
  }
}

// One OPQ group message event of group 20002 (the bot is 10000).
std::string groupMessageEvent(int64_t sender, int64_t msgSeq, int64_t msgRandom, int64_t msgTime,
                              std::string_view content) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
         R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":)" +
         std::to_string(sender) + R"(,"SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(msgTime) + R"(,"MsgRandom":)" +
         std::to_string(msgRandom) +
         R"(,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"","GroupCode":20002,)"
         R"("GroupName":"g"}},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

// Message ids both ways: an event's id answers get_msg and quotes and recalls that message; a
// send's id is the id of the bot's own message when OPQ echoes it.
TEST_F(ActionsE2eTest, MessageIdsOfEventsAndSendsWorkInGetMsgReplyAndDelete) {
  const int64_t now = std::time(nullptr);
  ASSERT_TRUE(opq_->push(groupMessageEvent(30003, 8801, 42, now, "hello")));
  std::optional<std::string> event = onebot_->nextFrameContaining("\"raw_message\":\"hello\"");
  ASSERT_TRUE(event);
  const int64_t id = parsed(*event).getInt64("message_id");
  ASSERT_GT(id, 0);
  const std::string ids = std::to_string(id);

  EXPECT_EQ(call(R"({"action":"get_msg","params":{"message_id":)" + ids + "}}"),
            R"({"status":"ok","retcode":0,"data":{"time":)" + std::to_string(now) +
                R"(,"self_id":10000,"post_type":"message","message_type":"group",)"
                R"("sub_type":"normal","message_id":)" +
                ids +
                R"(,"user_id":30003,"group_id":20002,"anonymous":null,"message":"hello",)"
                R"("raw_message":"hello","font":0,"sender":{"user_id":30003,"nickname":"alice",)"
                R"("sex":"unknown","age":0,"card":"","area":"","level":"","role":"member",)"
                R"("title":""},"real_id":8801,"message_seq":)" +
                ids + "}}");

  call(R"({"action":"send_group_msg","params":{"group_id":20002,"message":[{"type":"reply",)"
       R"("data":{"id":")" +
       ids + R"("}},{"type":"text","data":{"text":"re"}}]}})");
  std::vector<RecordedRequest> sends = opqRequests("MessageSvc.PbSendMsg");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body, sendBody(R"("ToUin":20002,"ToType":2,"Content":"re","ReplyTo":{)"
                                    R"("MsgSeq":8801,"MsgTime":)" +
                                    std::to_string(now) + R"(,"MsgUid":7300000000000000001})"));

  EXPECT_EQ(call(R"({"action":"delete_msg","params":{"message_id":)" + ids + "}}"),
            R"({"status":"ok","retcode":0,"data":null})");
  std::vector<RecordedRequest> recalls = opqRequests("GroupRevokeMsg");
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(
      recalls[0].body,
      R"({"CgiCmd":"GroupRevokeMsg","CgiRequest":{"Uin":20002,"MsgSeq":8801,"MsgRandom":42}})");

  // The bot's own send: OPQ answers MsgSeq 8802, then echoes the message with its MsgRandom.
  opq_->setReply("MessageSvc.PbSendMsg",
                 R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MsgSeq":8802,"MsgTime":)" +
                     std::to_string(now) + "}}");
  const std::string sent =
      call(R"({"action":"send_group_msg","params":{"group_id":20002,"message":"mine"}})");
  const std::string sentId = std::to_string(parsed(sent).getInt64("data.message_id"));
  ASSERT_TRUE(opq_->push(groupMessageEvent(10000, 8802, 77, now, "mine")));
  // Events are handled in order: once a later one is forwarded, the echo has been stored.
  ASSERT_TRUE(opq_->push(groupMessageEvent(30003, 8803, 43, now, "after")));
  ASSERT_TRUE(onebot_->nextFrameContaining("\"raw_message\":\"after\""));
  EXPECT_EQ(call(R"({"action":"delete_msg","params":{"message_id":)" + sentId + "}}"),
            R"({"status":"ok","retcode":0,"data":null})");
  recalls = opqRequests("GroupRevokeMsg");
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(
      recalls[0].body,
      R"({"CgiCmd":"GroupRevokeMsg","CgiRequest":{"Uin":20002,"MsgSeq":8802,"MsgRandom":77}})");
}

// What a welcome plugin and an auto-accept plugin do, the action half: a mention of a member
// the bridge has listed carries the member's card, and a friend request is answered through the
// flag its event carried (a flag is all the answer needs: this bridge never saw the request).
TEST_F(ActionsE2eTest, WelcomeWithAMentionAndARequestAnsweredThroughItsFlag) {
  opq_->setReply("GetGroupMemberLists",
                 R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MemberLists":[)"
                 R"({"Uin":40004,"Uid":"u_40004","Nick":"newbie","GroupCard":"Newbie"}],)"
                 R"("LastBuffer":""}})");
  ASSERT_EQ(parsed(call(R"({"action":"get_group_member_info","params":{"group_id":20005,)"
                        R"("user_id":40004}})"))
                .getText("data.card"),
            "Newbie");
  const std::string welcome = call(
      R"({"action":"send_group_msg","params":{"group_id":20005,"message":"[CQ:at,qq=40004] welcome"}})");
  EXPECT_EQ(parsed(welcome).getText("status"), "ok") << welcome;
  std::vector<RecordedRequest> sends = opqRequests("MessageSvc.PbSendMsg");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body, sendBody(R"("ToUin":20005,"ToType":2,"Content":"@Newbie welcome",)"
                                    R"("AtUinLists":[{"Uin":40004,"Nick":"Newbie"}])"));

  EXPECT_EQ(call(R"({"action":"set_friend_add_request","params":{"flag":")" +
                 friendRequestFlag("u_stranger") + R"(","approve":true},"echo":"f"})"),
            R"({"status":"ok","retcode":0,"data":null,"echo":"f"})");
  std::vector<RecordedRequest> answers = opqRequests("SystemMsgAction.Friend");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(
      answers[0].body,
      R"({"CgiCmd":"SystemMsgAction.Friend","CgiRequest":{"ReqUid":"u_stranger","OpCode":3}})");
  EXPECT_EQ(call(R"({"action":"set_group_add_request","params":{"flag":")" +
                 groupRequestFlag({20005, 991, 1}) + R"(","approve":false,"reason":"no"}})"),
            R"({"status":"ok","retcode":0,"data":null})");
  answers = opqRequests("SystemMsgAction.Group");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body,
            R"({"CgiCmd":"SystemMsgAction.Group","CgiRequest":{"MsgSeq":991,"MsgType":1,)"
            R"("GroupCode":20005,"OpCode":2}})");
}

TEST_F(ActionsE2eTest, FailedOpqCallsGiveFailedReplies) {
  opq_->setReply("MessageSvc.PbSendMsg",
                 "{\"CgiBaseResponse\":{\"Ret\":1,\"ErrMsg\":\"\xE5\x8F\x91\xE9\x80\x81\xE5\xA4\xB1"
                 "\xE8\xB4\xA5\"}}");
  opq_->setReply("SsoGroup.Op", R"({"CgiBaseResponse":{"Ret":1,"ErrMsg":"not admin"}})");
  opq_->setReply("GetGroupMemberLists", memberPage(50001, 1, ""));
  EXPECT_EQ(
      call(R"({"action":"send_group_msg","params":{"group_id":1,"message":"x"},"echo":"r1"})"),
      "{\"status\":\"failed\",\"retcode\":100,\"data\":null,\"message\":\"\xE5\x8F\x91\xE9\x80"
      "\x81\xE5\xA4\xB1\xE8\xB4\xA5\",\"echo\":\"r1\"}");
  EXPECT_EQ(
      call(
          R"({"action":"set_group_ban","params":{"group_id":5,"user_id":50001,"duration":60},"echo":"r2"})"),
      R"({"status":"failed","retcode":100,"data":null,"message":"not admin","echo":"r2"})");

  // An OPQ that drops every request: each action still gets its one reply.
  opq_->setHandler([](const RecordedRequest&) {
    FakeHttpResponse response;
    response.dropConnection = true;
    return response;
  });
  const std::string noAnswer =
      R"({"status":"failed","retcode":100,"data":null,"message":"OPQ did not answer","echo":"d"})";
  // A send OPQ may have made is said so, and not made again.
  EXPECT_EQ(call(R"({"action":"send_msg","params":{"user_id":3,"message":"x"},"echo":"d"})"),
            R"({"status":"failed","retcode":100,"data":null,"message":"OPQ did not answer: the )"
            R"(message may have been sent all the same; it is not sent again","echo":"d"})");
  EXPECT_EQ(opqRequests("MessageSvc.PbSendMsg").size(), 1u);
  for (
      const char* action :
      {R"({"action":"get_group_list","echo":"d"})",
       R"({"action":"get_group_member_list","params":{"group_id":6},"echo":"d"})",
       R"({"action":"set_group_ban","params":{"group_id":6,"user_id":59999,"duration":60},"echo":"d"})"}) {
    EXPECT_EQ(call(action), noAnswer) << action;
  }
}

TEST_F(ActionsE2eTest, GroupListWithTwoGroups) {
  opq_->setReply(
      "GetGroupLists",
      R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"GroupLists":[)"
      R"({"GroupCode":111,"GroupName":"g1","GroupCnt":500,"MemberCnt":12,"CreateTime":1600000000},)"
      "{\"GroupCode\":222,\"GroupName\":\"\xE6\xB5\x8B\xE8\xAF\x95\",\"GroupCnt\":200,"
      "\"MemberCnt\":3,\"CreateTime\":1600000001}]}}");
  EXPECT_EQ(
      call(R"({"action":"get_group_list","echo":"gl"})"),
      R"({"status":"ok","retcode":0,"data":[{"group_id":111,"group_name":"g1","member_count":12,)"
      R"("max_member_count":500},{"group_id":222,"group_name":")"
      "\xE6\xB5\x8B\xE8\xAF\x95"
      R"(","member_count":3,"max_member_count":200}],"echo":"gl"})");
  std::vector<RecordedRequest> requests = opqRequests("GetGroupLists");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})");
  EXPECT_EQ(requests[0].target, "/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=10000");
}

// Pages of any size are joined without holes; LastBuffer is passed on unchanged.
TEST_F(ActionsE2eTest, MemberListPagesAreJoined) {
  struct Page {
    std::string lastBuffer;  // the request's
    int count;
    std::string next;  // the reply's
  };
  struct Case {
    const char* name;
    int64_t group, firstUin;
    std::vector<Page> pages;
  };
  const Case cases[] = {
      {"500, 500, 200", 60001, 100000, {{"", 500, "p/2"}, {"p/2", 500, "p3"}, {"p3", 200, ""}}},
      {"2, 2, 1", 60002, 200000, {{"", 2, "b2"}, {"b2", 2, "b3"}, {"b3", 1, ""}}},
      {"empty", 60003, 300000, {{"", 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opq_->setHandler([&c](const RecordedRequest& request) {
      JsonDocument body = parsed(request.body);
      int64_t first = c.firstUin;
      for (const Page& page : c.pages) {
        if (page.lastBuffer == body.getText("CgiRequest.LastBuffer")) {
          return opqReply(memberPage(first, page.count, page.next));
        }
        first += page.count;
      }
      return opqReply(R"({"CgiBaseResponse":{"Ret":1,"ErrMsg":"bad buffer"}})");
    });
    const std::string reply = call(R"({"action":"get_group_member_list","params":{"group_id":")" +
                                   std::to_string(c.group) + R"("},"echo":"m"})");
    opq_->setHandler({});

    JsonDocument members = parsed(reply);
    EXPECT_EQ(members.getText("status"), "ok");
    EXPECT_EQ(members.getText("echo"), "m");
    EXPECT_EQ(members.typeAt("data"), 5);
    int total = 0;
    for (const Page& page : c.pages) total += page.count;
    ASSERT_EQ(members.count("data"), total);
    for (int i = 0; i < total; ++i) {
      const std::string at = "data[" + std::to_string(i) + "].";
      ASSERT_EQ(members.getInt64(at + "user_id"), c.firstUin + i) << i;
      EXPECT_EQ(members.getInt64(at + "group_id"), c.group);
    }
    if (total > 0) {
      EXPECT_EQ(members.toText("data[0]"),
                "{\"group_id\":" + std::to_string(c.group) + ",\"user_id\":" +
                    std::to_string(c.firstUin) + ",\"nickname\":\"n" + std::to_string(c.firstUin) +
                    "\",\"card\":\"\",\"sex\":\"unknown\",\"age\":0,\"area\":\"\","
                    "\"join_time\":1600000000,\"last_sent_time\":1700000000,\"level\":\"1\","
                    "\"role\":\"member\",\"unfriendly\":false,\"title\":\"\","
                    "\"title_expire_time\":0,\"card_changeable\":false}");
    }
    std::vector<RecordedRequest> requests = opqRequests("GetGroupMemberLists");
    ASSERT_EQ(requests.size(), c.pages.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      JsonDocument body = parsed(requests[i].body);
      EXPECT_EQ(body.getInt64("CgiRequest.Uin"), c.group);
      EXPECT_EQ(body.getText("CgiRequest.LastBuffer"), c.pages[i].lastBuffer);
    }
  }
}

TEST_F(ActionsE2eTest, MemberListStopsAfter100RequestsAgainstALoopingOpq) {
  opq_->setReply("GetGroupMemberLists", memberPage(400000, 1, "again"));
  const std::string reply =
      call(R"({"action":"get_group_member_list","params":{"group_id":60004},"echo":"loop"})");
  EXPECT_EQ(opqRequests("GetGroupMemberLists").size(), 100u);
  EXPECT_EQ(parsed(reply).count("data"), 100);
}

TEST_F(ActionsE2eTest, MemberRoles) {
  opq_->setReply(
      "GetGroupMemberLists",
      R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MemberLists":[{"Uin":1,"MemberFlag":1},)"
      R"({"Uin":2,"MemberFlag":2},{"Uin":3,"MemberFlag":3},{"Uin":4,"MemberFlag":0}],"LastBuffer":""}})");
  JsonDocument members =
      parsed(call(R"({"action":"get_group_member_list","params":{"group_id":60005}})"));
  const char* roles[] = {"owner", "admin", "member", "member"};
  ASSERT_EQ(members.count("data"), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(members.getText("data[" + std::to_string(i) + "].role"), roles[i]);
  }
  EXPECT_EQ(members.typeAt("echo"), -1);
}

// The ban lists the group once to learn Uids, then uses what it learnt.
TEST_F(ActionsE2eTest, BanFetchesTheMemberListOnlyWhenTheUidIsUnknown) {
  opq_->setReply("GetGroupMemberLists", memberPage(70001, 2, ""));
  struct Case {
    const char* name;
    int64_t user;
    int duration;
    size_t memberListRequests;
    std::string uid;
  };
  const Case cases[] = {
      {"first ban in the group", 70001, 600, 1, "u_70001"},
      {"member listed by the first ban", 70002, 0, 0, "u_70002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(R"({"action":"set_group_ban","params":{"group_id":"30001","user_id":)" +
                   std::to_string(c.user) + R"(,"duration":)" + std::to_string(c.duration) +
                   R"(},"echo":"b"})"),
              R"({"status":"ok","retcode":0,"data":null,"echo":"b"})");
    EXPECT_EQ(opqRequests("GetGroupMemberLists").size(), c.memberListRequests);
    std::vector<RecordedRequest> bans = opqRequests("SsoGroup.Op");
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].body,
              R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4691,"Uin":30001,"Uid":")" + c.uid +
                  R"(","BanTime":)" + std::to_string(c.duration) + "}}");
  }
  // A member the group's listing does not have is not asked for.
  EXPECT_EQ(
      call(R"({"action":"set_group_ban","params":{"group_id":30001,"user_id":79999},"echo":"n"})"),
      R"({"status":"failed","retcode":102,"data":null,)"
      R"("message":"user 79999 is not a member of group 30001","echo":"n"})");
  EXPECT_EQ(opqRequests("GetGroupMemberLists").size(), 1u);
  EXPECT_TRUE(opqRequests("SsoGroup.Op").empty());
}

// A bridge of its own per test: actions run on workers against an OPQ that takes its time,
// each chat's actions in order, a slow call holding up nothing else; events answered by actions.
class ActionsOwnBridgeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/UsersConf");
    std::ofstream(dir_.path() + "/UsersConf/" + kBot + ".conf") << "";
    binary_ = fakes::copyExecutable(BRIDGE_BINARY_PATH, dir_.path());
    ASSERT_NO_FATAL_FAILURE(startBridge());
  }

  // Starts the (next) bridge and waits until both links are up.
  void startBridge() {
    ++starts_;
    bridge_ = std::make_unique<BridgeProcess>(
        BridgeLaunch{binary_, {opq_.portText(), onebot_.url(), kBot}, dir_.path()});
    ASSERT_TRUE(onebot_.waitForConnections(starts_, 20s));
    ASSERT_TRUE(opq_.waitForConnections(starts_, 20s));
  }
  void TearDown() override {
    release();
    bridge_->writeLine("");
    bridge_->waitExit();
  }

  // Opens the gate the slow handler waits at.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits for the gate, at most `limit`; true when it was opened.
  bool holdUntilReleased(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return released_; });
  }

  // Reply frames (those with a retcode) until `count` have come; the frames in arrival order.
  std::vector<std::string> replies(size_t count, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> frames;
    while (frames.size() < count) {
      std::optional<std::string> frame = onebot_.nextFrameContaining("\"retcode\"", timeout);
      if (!frame) break;
      frames.push_back(*frame);
    }
    return frames;
  }

  TempDirectory dir_;
  FakeOneBot onebot_;
  FakeOpq opq_;
  std::string binary_;
  int starts_ = 0;
  std::unique_ptr<BridgeProcess> bridge_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;  // guarded by mu_
};

TEST_F(ActionsOwnBridgeE2eTest, TwentySendsToEachOfTenGroupsArriveInOrderPerGroup) {
  opq_.setHandler([](const RecordedRequest& request) {
    if (FakeOpq::cgiCmdOf(request) == "MessageSvc.PbSendMsg") {
      // OPQ's own pace for a send; the order below does not depend on it.
      std::this_thread::sleep_for(50ms);
    }
    return opqReply(kAcceptedSend);
  });
  constexpr int kGroups = 10, kPerGroup = 20;
  for (int i = 0; i < kPerGroup; ++i) {
    for (int g = 0; g < kGroups; ++g) {
      ASSERT_TRUE(onebot_.send(R"({"action":"send_group_msg","params":{"group_id":)" +
                               std::to_string(81000 + g) + R"(,"message":"m)" + std::to_string(i) +
                               R"("},"echo":")" + std::to_string(g) + "-" + std::to_string(i) +
                               "\"}"));
    }
  }
  std::vector<std::string> frames = replies(kGroups * kPerGroup);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kGroups * kPerGroup));
  for (const std::string& frame : frames) EXPECT_EQ(parsed(frame).getText("status"), "ok") << frame;

  // What OPQ received, per group, is in the order the application sent it.
  std::map<int64_t, std::vector<std::string>> sent;
  for (const RecordedRequest& request : opq_.requestsFor("MessageSvc.PbSendMsg")) {
    JsonDocument body = parsed(request.body);
    sent[body.getInt64("CgiRequest.ToUin")].push_back(body.getText("CgiRequest.Content"));
  }
  ASSERT_EQ(sent.size(), static_cast<size_t>(kGroups));
  for (const auto& [group, contents] : sent) {
    ASSERT_EQ(contents.size(), static_cast<size_t>(kPerGroup)) << group;
    for (int i = 0; i < kPerGroup; ++i) EXPECT_EQ(contents[i], "m" + std::to_string(i)) << group;
  }
  // And each group's replies went out in that order too.
  std::map<std::string, int> nextOfGroup;
  for (const std::string& frame : frames) {
    const std::string echo = parsed(frame).getText("echo");
    const std::string group = echo.substr(0, echo.find('-'));
    EXPECT_EQ(std::stoi(echo.substr(echo.find('-') + 1)), nextOfGroup[group]++) << echo;
  }
}

// An application that sends faster than OPQ answers: while OPQ holds the chat's first send,
// 1,000 more wait (the default bound of a chat) and every one past them is answered "busy" at
// once; nothing refused reaches OPQ, and the waiting ones go out once OPQ answers.
TEST_F(ActionsOwnBridgeE2eTest, AFloodOnOneChatIsAnsweredBusyPastTheBound) {
  opq_.setHandler([this](const RecordedRequest&) {
    holdUntilReleased(120s);
    return opqReply(kAcceptedSend);
  });
  auto send = [this](int i) {
    return onebot_.send(R"({"action":"send_group_msg","params":{"group_id":83000,"message":"f"},)"
                        R"("echo":)" +
                        std::to_string(i) + "}");
  };
  ASSERT_TRUE(send(0));
  ASSERT_TRUE(opq_.waitForRequest("MessageSvc.PbSendMsg"));
  constexpr int kWaiting = 1000, kPast = 5;
  for (int i = 1; i <= kWaiting + kPast; ++i) ASSERT_TRUE(send(i));
  std::vector<std::string> busy = replies(kPast);
  ASSERT_EQ(busy.size(), static_cast<size_t>(kPast));
  for (int k = 0; k < kPast; ++k) {
    EXPECT_EQ(busy[k], R"({"status":"failed","retcode":100,"data":null,)"
                       R"("message":"busy: 1000 actions waiting","echo":)" +
                           std::to_string(kWaiting + 1 + k) + "}");
  }
  EXPECT_EQ(opq_.requestsFor("MessageSvc.PbSendMsg").size(), 1u);

  release();
  std::vector<std::string> done = replies(kWaiting + 1);
  ASSERT_EQ(done.size(), static_cast<size_t>(kWaiting + 1));
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(parsed(done[i]).getInt("echo"), static_cast<int>(i)) << done[i];
    EXPECT_EQ(parsed(done[i]).getText("status"), "ok") << done[i];
  }
  EXPECT_EQ(opq_.requestsFor("MessageSvc.PbSendMsg").size(), static_cast<size_t>(kWaiting + 1));
}

TEST_F(ActionsOwnBridgeE2eTest, AQueryIsAnsweredWhileAnUploadIsHeld) {
  opq_.setHandler([this](const RecordedRequest& request) {
    // The upload takes OPQ 5 s, unless the test lets it finish sooner.
    if (FakeOpq::cgiCmdOf(request) == "PicUp.DataUp") {
      holdUntilReleased(5s);
      return opqReply(kImageUploaded);
    }
    if (FakeOpq::cgiCmdOf(request) == "GetGroupLists") {
      return opqReply(R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"GroupLists":[]}})");
    }
    return opqReply(kAcceptedSend);
  });
  ASSERT_TRUE(onebot_.send(R"({"action":"send_group_msg","params":{"group_id":82000,"message":)"
                           R"("[CQ:image,file=https://h.example/big.png]"},"echo":"send"})"));
  ASSERT_TRUE(opq_.waitForRequest("PicUp.DataUp"));
  ASSERT_TRUE(onebot_.send(R"({"action":"get_group_list","echo":"query"})"));
  std::vector<std::string> first = replies(1, 4s);
  ASSERT_EQ(first.size(), 1u) << "the query waited for the upload";
  EXPECT_EQ(first[0], R"({"status":"ok","retcode":0,"data":[],"echo":"query"})");
  // The send was still waiting on its upload when the query was answered.
  EXPECT_TRUE(opq_.requestsFor("MessageSvc.PbSendMsg").empty());

  release();
  std::vector<std::string> second = replies(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(parsed(second[0]).getText("echo"), "send");
  EXPECT_EQ(opq_.requestsFor("MessageSvc.PbSendMsg").size(), 1u);
}

// A welcome plugin: a member joins, the notice reaches the application, and its welcome with a
// mention of the new member reaches OPQ with the member's name. OPQ's member pages carry no
// GroupCard; a newcomer has no card anyway.
TEST_F(ActionsOwnBridgeE2eTest, JoinNoticeIsAnsweredWithAWelcomeMention) {
  opq_.setReply("QueryUinByUid",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":[{"Uin":40004,"Uid":"u_joiner",)"
                R"("Nick":"newbie"}]})");
  opq_.setReply("GetGroupMemberLists",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MemberLists":[{"CreditLevel":1,)"
                R"("JoinTime":1700000500,"LastSpeakTime":0,"Level":1,"MemberFlag":0,)"
                R"("Nick":"newbie","Uid":"u_joiner","Uin":40004}],"LastBuffer":""}})");
  opq_.setReply("MessageSvc.PbSendMsg", kAcceptedSend);
  ASSERT_TRUE(opq_.push(
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_JOIN","EventData":{)"
      R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":0,"SenderUid":"",)"
      R"("SenderNick":"","MsgType":33,"C2cCmd":0,"MsgSeq":0,"MsgTime":1700000500,)"
      R"("MsgRandom":0,"MsgUid":0,"GroupInfo":{"GroupCard":"","GroupCode":20002,)"
      R"("GroupName":"g"},"C2CTempMessageHead":null},"MsgBody":null,)"
      R"("Event":{"Uid":"u_joiner","AdminUid":""}}}})"));
  std::optional<std::string> notice =
      onebot_.nextFrameContaining(R"("notice_type":"group_increase")");
  ASSERT_TRUE(notice);
  JsonDocument joined = parsed(*notice);
  ASSERT_EQ(joined.getInt64("user_id"), 40004);

  // The plugin's answer, as NoneBot2 writes it.
  ASSERT_TRUE(onebot_.send(
      R"({"action":"send_group_msg","params":{"group_id":)" + joined.getText("group_id") +
      R"(,"message":[{"type":"at","data":{"qq":")" + joined.getText("user_id") +
      R"("}},{"type":"text","data":{"text":"welcome!"}}]},"echo":"w"})"));
  std::vector<std::string> reply = replies(1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(parsed(reply[0]).getText("status"), "ok") << reply[0];
  std::vector<RecordedRequest> sends = opq_.requestsFor("MessageSvc.PbSendMsg");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body, sendBody(R"("ToUin":20002,"ToType":2,"Content":"@newbie welcome!",)"
                                    R"("AtUinLists":[{"Uin":40004,"Nick":"newbie"}])"));
}

// An auto-accept plugin: the friend request's flag, answered by a bridge started after the
// request came, accepts it.
TEST_F(ActionsOwnBridgeE2eTest, FriendRequestIsAcceptedThroughItsFlagAfterARestart) {
  opq_.setReply("QueryUinByUid",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":[{"Uin":80008,"Uid":"u_friend",)"
                R"("Nick":"pal"}]})");
  ASSERT_TRUE(opq_.push(
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY",)"
      R"("EventData":{"ReqUid":"u_friend","ReqUidNick":"pal","ReqTime":1700000600,)"
      R"("Src":"x","SrcId":1,"MsgAdditional":"hi","Status":1}}})"));
  std::optional<std::string> request = onebot_.nextFrameContaining(R"("request_type":"friend")");
  ASSERT_TRUE(request);
  const std::string flag = parsed(*request).getText("flag");
  ASSERT_FALSE(flag.empty()) << *request;

  bridge_->writeLine("");
  ASSERT_EQ(bridge_->waitExit(), 0);
  ASSERT_NO_FATAL_FAILURE(startBridge());
  ASSERT_TRUE(onebot_.send(R"({"action":"set_friend_add_request","params":{"flag":")" + flag +
                           R"(","approve":true},"echo":"a"})"));
  std::vector<std::string> reply = replies(1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], R"({"status":"ok","retcode":0,"data":null,"echo":"a"})");
  std::vector<RecordedRequest> answers = opq_.requestsFor("SystemMsgAction.Friend");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body,
            R"({"CgiCmd":"SystemMsgAction.Friend","CgiRequest":{"ReqUid":"u_friend","OpCode":3}})");
}

}  // namespace
}  // namespace bridge
