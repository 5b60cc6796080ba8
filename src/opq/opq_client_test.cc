#include "opq/opq_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_opq.h"
#include "opq/libcurl_opq_client.h"
#include "opq/opq_cgi_client.h"
#include "opq/testing/fake_opq_client.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpResponse;
using fakes::FakeOpq;
using fakes::RecordedRequest;
using fakes::unusedPort;

// The libcurl client against a fake OPQ on loopback: where requests go, and what each kind of
// failure comes back as, logged once per call.
class LibcurlOpqClientTest : public ::testing::Test {
 protected:
  LibcurlOpqClient client(std::string port, std::chrono::milliseconds timeout = 5s) {
    return LibcurlOpqClient({.port = std::move(port),
                             .botQq = "10001",
                             .commandTimeout = timeout,
                             .uploadTimeout = timeout,
                             .log = [this](std::string_view line) { log_.emplace_back(line); }});
  }

  FakeOpq opq_;
  std::vector<std::string> log_;
};

TEST_F(LibcurlOpqClientTest, CommandsAndUploadsGoToTheirEndpoints) {
  opq_.setReply("MessageSvc.PbSendMsg",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MsgSeq":77,"MsgTime":1700}})");
  opq_.setReply("PicUp.DataUp",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"FileId":5,"FileMd5":"m==",)"
                R"("FileSize":9,"FileToken":"t"}})");
  LibcurlOpqClient opq = client(opq_.portText());

  OpqResult<OpqSendReceipt> sent =
      opq.sendMessage({.toType = kOpqToGroup, .toUin = 20002, .content = "hi"});
  ASSERT_TRUE(sent.ok()) << sent.status.describe();
  EXPECT_EQ(sent.value.msgSeq, 77);
  EXPECT_EQ(sent.value.msgTime, 1700);
  OpqResult<OpqUploaded> uploaded =
      opq.upload({.commandId = kUploadGroupImage, .base64Buf = "QUJD"});
  ASSERT_TRUE(uploaded.ok());
  EXPECT_EQ(uploaded.value.fileId, 5);
  EXPECT_EQ(uploaded.value.fileMd5, "m==");
  EXPECT_EQ(uploaded.value.fileToken, "t");

  std::vector<RecordedRequest> requests = opq_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=10001");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body,
            R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":20002,"ToType":2,)"
            R"("Content":"hi"}})");
  EXPECT_EQ(requests[1].target, "/v1/upload?qq=10001");
  EXPECT_EQ(requests[1].body,
            R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{"CommandId":2,"Base64Buf":"QUJD"}})");
  EXPECT_TRUE(log_.empty());
}

TEST_F(LibcurlOpqClientTest, EachFailureKindIsReportedAndLoggedOnce) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
    int delayMs;
    OpqFailure failure;
    std::string describe;
    std::string logLine;
  };
  const Case cases[] = {
      {"HTTP status",
       {.status = 500, .body = "{}"},
       0,
       OpqFailure::kHttpStatus,
       "OPQ answered HTTP status 500",
       "OPQ GetGroupLists failed: HTTP status 500"},
      {"not JSON",
       {.body = "<html>"},
       0,
       OpqFailure::kNotJson,
       "OPQ's reply is not JSON",
       "OPQ GetGroupLists failed: not JSON"},
      {"refused with a message",
       {.body = R"({"CgiBaseResponse":{"Ret":34,"ErrMsg":"not admin"}})"},
       0,
       OpqFailure::kRefused,
       "not admin",
       "OPQ GetGroupLists failed: refused with Ret 34 (not admin)"},
      {"refused without a message",
       {.body = R"({"CgiBaseResponse":{"Ret":-1}})"},
       0,
       OpqFailure::kRefused,
       "OPQ refused the request (Ret -1)",
       "OPQ GetGroupLists failed: refused with Ret -1"},
      {"no verdict",
       {.body = R"({"ResponseData":{}})"},
       0,
       OpqFailure::kRefused,
       "OPQ gave no result",
       "OPQ GetGroupLists failed: no Ret in the reply"},
      {"dropped",
       {.dropConnection = true},
       0,
       OpqFailure::kNoAnswer,
       "OPQ did not answer",
       "OPQ GetGroupLists failed: no answer"},
      {"time-out",
       {.body = std::string(FakeOpq::kDefaultReply)},
       1500,
       OpqFailure::kTimeout,
       "OPQ did not answer in time",
       "OPQ GetGroupLists failed: time-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // By value: the timed-out request's handler still runs after the client has given up.
    opq_.setHandler([c](const RecordedRequest&) {
      if (c.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      return c.response;
    });
    LibcurlOpqClient opq = client(opq_.portText(), 300ms);
    OpqResult<OpqGroupPage> page = opq.groupListPage("");
    EXPECT_FALSE(page.ok());
    EXPECT_EQ(page.status.failure, c.failure);
    EXPECT_EQ(page.status.describe(), c.describe);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].substr(0, c.logLine.size()), c.logLine) << log_[0];
  }
}

// The metrics' hook: every call, failed ones too, with its CgiCmd (the GET calls' keys), the
// time of its exchange and its verdict.
TEST_F(LibcurlOpqClientTest, EveryCallIsObservedWithItsCommandTimeAndVerdict) {
  struct Observed {
    std::string cgiCmd;
    std::chrono::steady_clock::duration elapsed;
    OpqFailure failure;
  };
  std::vector<Observed> observed;
  const auto observe = [&](std::string_view cgiCmd, std::chrono::steady_clock::duration elapsed,
                           const OpqStatus& status) {
    observed.push_back({std::string(cgiCmd), elapsed, status.failure});
  };
  opq_.setHandler([](const RecordedRequest& request) {
    FakeHttpResponse response{.body = std::string(FakeOpq::kDefaultReply)};
    if (FakeOpq::cgiCmdOf(request) == "MessageSvc.PbSendMsg") {
      // The exchange the hook times includes OPQ's own time.
      std::this_thread::sleep_for(200ms);
    } else if (FakeOpq::cgiCmdOf(request) == "GetGroupLists") {
      response.body = R"({"CgiBaseResponse":{"Ret":34,"ErrMsg":"no"}})";
    }
    return response;
  });
  LibcurlOpqClient opq({.port = opq_.portText(), .botQq = "10001", .observe = observe});
  EXPECT_TRUE(opq.sendMessage({.toType = kOpqToGroup, .toUin = 1, .content = "x"}).ok());
  EXPECT_FALSE(opq.groupListPage("").ok());
  (void)opq.clusterInfo();
  LibcurlOpqClient away(
      {.port = std::to_string(unusedPort()), .botQq = "10001", .observe = observe});
  EXPECT_FALSE(away.groupOp({.opCode = kGroupOpKick, .group = 1, .uid = "u"}).ok());

  ASSERT_EQ(observed.size(), 4u);
  EXPECT_EQ(observed[0].cgiCmd, "MessageSvc.PbSendMsg");
  EXPECT_EQ(observed[0].failure, OpqFailure::kNone);
  EXPECT_GE(observed[0].elapsed, 200ms);
  EXPECT_EQ(observed[1].cgiCmd, "GetGroupLists");
  EXPECT_EQ(observed[1].failure, OpqFailure::kRefused);
  EXPECT_EQ(observed[2].cgiCmd, kClusterInfoKey);
  EXPECT_EQ(observed[3].cgiCmd, "SsoGroup.Op");
  EXPECT_EQ(observed[3].failure, OpqFailure::kConnect);
}

// Apart from the table above: building and sending a reply of 64 MiB takes longer than that
// table's short time-out on a loaded machine.
TEST_F(LibcurlOpqClientTest, AReplyPastTheBodyCapIsTooLarge) {
  auto tooLarge = std::make_shared<const FakeHttpResponse>(
      FakeHttpResponse{.body = std::string(kMaxResponseBodyBytes + 1, ' ')});
  opq_.setHandler([tooLarge](const RecordedRequest&) { return *tooLarge; });
  LibcurlOpqClient opq = client(opq_.portText(), 30s);
  OpqResult<OpqGroupPage> page = opq.groupListPage("");
  EXPECT_EQ(page.status.failure, OpqFailure::kTooLarge);
  EXPECT_EQ(page.status.describe(), "OPQ's reply was too large");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].substr(0, 41), "OPQ GetGroupLists failed: reply too large") << log_[0];
}

TEST_F(LibcurlOpqClientTest, ConnectFailure) {
  LibcurlOpqClient opq = client(std::to_string(fakes::unusedPort()));
  OpqResult<OpqNothing> result = opq.groupOp({.opCode = kGroupOpLeave, .group = 5});
  EXPECT_EQ(result.status.failure, OpqFailure::kConnect);
  EXPECT_EQ(result.status.describe(), "could not connect to OPQ");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("OPQ SsoGroup.Op failed: connect", 0), 0u) << log_[0];
}

// A send OPQ answers with anything but its receipt is made once: neither the client nor libcurl
// asks again, also on a redirect that would have it post the body anew. After each failed send
// a look-up goes through, so a second send still on its way would have been recorded by then.
TEST_F(LibcurlOpqClientTest, ASendIsPostedOnceWhateverOpqAnswers) {
  const std::string target = "/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=10001";
  struct Case {
    const char* name;
    FakeHttpResponse response;
    int delayMs;
    OpqFailure failure;
    bool mayHaveTakenEffect;
  };
  const Case cases[] = {
      {"time-out", {.body = R"({"CgiBaseResponse":{"Ret":0}})"}, 1500, OpqFailure::kTimeout, true},
      {"dropped", {.dropConnection = true}, 0, OpqFailure::kNoAnswer, true},
      {"OPQ's own time-out",
       {.body = R"({"CgiBaseResponse":{"Ret":-1,"ErrMsg":"send msg timeout"}})"},
       0,
       OpqFailure::kRefused,
       true},
      {"OPQ's own time-out in Chinese",
       {.body = "{\"CgiBaseResponse\":{\"Ret\":-1,\"ErrMsg\":\"\xE8\xB6\x85\xE6\x97\xB6\"}}"},
       0,
       OpqFailure::kRefused,
       true},
      {"refused",
       {.body = R"({"CgiBaseResponse":{"Ret":1,"ErrMsg":"muted"}})"},
       0,
       OpqFailure::kRefused,
       false},
      {"server error", {.status = 502, .body = "{}"}, 0, OpqFailure::kHttpStatus, false},
      {"307",
       {.status = 307, .headers = {{"Location", target}}},
       0,
       OpqFailure::kHttpStatus,
       false},
      {"308",
       {.status = 308, .headers = {{"Location", target}}},
       0,
       OpqFailure::kHttpStatus,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opq_.setHandler([c](const RecordedRequest& request) {
      if (FakeOpq::cgiCmdOf(request) != "MessageSvc.PbSendMsg") {
        return FakeHttpResponse{.body = std::string(FakeOpq::kDefaultReply)};
      }
      if (c.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      return c.response;
    });
    const size_t before = opq_.requestsFor("MessageSvc.PbSendMsg").size();
    LibcurlOpqClient opq = client(opq_.portText(), 300ms);
    OpqResult<OpqSendReceipt> sent =
        opq.sendMessage({.toType = kOpqToGroup, .toUin = 20002, .content = "once"});
    EXPECT_EQ(sent.status.failure, c.failure);
    EXPECT_EQ(sent.status.mayHaveTakenEffect(), c.mayHaveTakenEffect);
    const size_t looksBefore = opq_.requestsFor("GetGroupLists").size();
    ASSERT_TRUE(client(opq_.portText()).groupListPage("").ok());
    ASSERT_EQ(opq_.requestsFor("GetGroupLists").size(), looksBefore + 1);
    EXPECT_EQ(opq_.requestsFor("MessageSvc.PbSendMsg").size(), before + 1);
  }
}

TEST_F(LibcurlOpqClientTest, LoginQrThroughTheGivenRoutine) {
  std::string fetched;
  LibcurlOpqClient opq(
      {.port = "8086", .botQq = "10001", .fetchLoginQr = [&](std::string_view url) {
         fetched = url;
         return std::string(R"({"ResponseData":{"BQBase64rpic":"iVBO"}})");
       }});
  OpqResult<std::string> image = opq.loginQrImage();
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image.value, "iVBO");
  EXPECT_EQ(fetched, "http://127.0.0.1:8086/v1/login/getqrcode?qq=10001&json=1");
}

TEST_F(LibcurlOpqClientTest, ClusterInfoIsAGetOfItsOwnPath) {
  opq_.setReply("/v1/clusterinfo",
                R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"Version":"v6.9.28",)"
                R"("QQUsers":[{"QQ":"10001"}]}})");
  LibcurlOpqClient opq = client(opq_.portText());
  OpqResult<OpqClusterInfo> info = opq.clusterInfo();
  ASSERT_TRUE(info.ok()) << info.status.describe();
  EXPECT_TRUE(info.value.listsAccounts);
  EXPECT_EQ(info.value.accounts, std::vector<std::string>{"10001"});
  EXPECT_EQ(info.value.version, "v6.9.28");
  const std::vector<RecordedRequest> requests = opq_.requestsFor("/v1/clusterinfo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/clusterinfo?isShow=1");
  EXPECT_TRUE(requests[0].body.empty());

  // An OPQ without the call answers an error page: a failure, logged as other calls are.
  opq_.setHandler([](const RecordedRequest&) {
    return FakeHttpResponse{.status = 404, .body = "404 page not found"};
  });
  OpqResult<OpqClusterInfo> old = opq.clusterInfo();
  EXPECT_EQ(old.status.failure, OpqFailure::kHttpStatus);
  EXPECT_FALSE(old.value.listsAccounts);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "OPQ ClusterInfo failed: HTTP status 404");
}

// Every typed request as the body OPQ receives.
TEST(OpqRequestBodies, EveryCallsBody) {
  OpqSendRequest full;
  full.toType = kOpqToTemporary;
  full.toUin = 30003;
  full.groupCode = 20002;
  full.content = "a\r\nb\nc \"q\" / \\u005C";
  full.atUinLists = {{10, "bob"}, {0, "all"}};
  full.images = {{7, "m1", 100, 0, 0}, {8, "m2", 200, 640, 480}};
  full.voice = OpqVoice{"vm", 300, "tok"};
  full.replyTo = OpqReplyTo{11, 1700, 72057594738398933};
  full.subMsgType = 51;
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {sendMessageBody(full),
       R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"Images":[{"FileId":7,"FileMd5":"m1",)"
       R"("FileSize":100},{"FileId":8,"FileMd5":"m2","FileSize":200,"Width":640,"Height":480}],)"
       R"("Voice":{"FileToken":"tok","FileMd5":"vm","FileSize":300},"ToUin":30003,"ToType":3,)"
       R"("GroupCode":20002,"Content":"a\r\nb\nc \"q\" \/ \\","AtUinLists":[{"Uin":10,"Nick":"bob"},)"
       R"({"Uin":0,"Nick":"all"}],"ReplyTo":{"MsgSeq":11,"MsgTime":1700,)"
       R"("MsgUid":72057594738398933},"SubMsgType":51}})"},
      {uploadBody({.commandId = 29, .fileUrl = "https://h/a.amr"}),
       R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{"CommandId":29,"FileUrl":"https:\/\/h\/a.amr"}})"},
      {uploadBody({.commandId = 1, .base64Buf = "a/b+\"}"}),
       R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{"CommandId":1,"Base64Buf":"a/b+\"}"}})"},
      {groupListBody(""), R"({"CgiCmd":"GetGroupLists","CgiRequest":{}})"},
      {groupListBody("next"), R"({"CgiCmd":"GetGroupLists","CgiRequest":{"LastBuffer":"next"}})"},
      {memberPageBody(5, "b2"),
       R"({"CgiCmd":"GetGroupMemberLists","CgiRequest":{"Uin":5,"LastBuffer":"b2"}})"},
      {groupOpBody({.opCode = kGroupOpBan, .group = 5, .uid = "u_1", .banTime = 60}),
       R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4691,"Uin":5,"Uid":"u_1","BanTime":60}})"},
      {groupOpBody({.opCode = kGroupOpKick, .group = 5, .uid = "u_1"}),
       R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":2208,"Uin":5,"Uid":"u_1"}})"},
      {groupOpBody({.opCode = kGroupOpSetCard, .group = 5, .uid = "u_1", .nick = "card"}),
       R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":2300,"Uin":5,"Uid":"u_1","Nick":"card"}})"},
      {groupOpBody({.opCode = kGroupOpLeave, .group = 5}),
       R"({"CgiCmd":"SsoGroup.Op","CgiRequest":{"OpCode":4247,"Uin":5}})"},
      {revokeBody({5, 11, 99}),
       R"({"CgiCmd":"GroupRevokeMsg","CgiRequest":{"Uin":5,"MsgSeq":11,"MsgRandom":99}})"},
      {friendListBody(0), R"({"CgiCmd":"GetFriendLists","CgiRequest":{"LastUin":0}})"},
      {queryUinByUidBody("u_x"), R"({"CgiCmd":"QueryUinByUid","CgiRequest":{"Uid":"u_x"}})"},
      {friendRequestBody({"u_r", 5}),
       R"({"CgiCmd":"SystemMsgAction.Friend","CgiRequest":{"ReqUid":"u_r","OpCode":5}})"},
      {groupRequestBody({1, 2, 3, 1}),
       R"({"CgiCmd":"SystemMsgAction.Group","CgiRequest":{"MsgSeq":1,"MsgType":2,)"
       R"("GroupCode":3,"OpCode":1}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.body, c.expected);
}

TEST(OpqRequestBodies, LocalTextGoesOutAsUtf8) {
  // "世界" in code page 936, and a bridge escape for a character it cannot hold.
  OpqSendRequest request{.toUin = 1, .content = "\xCA\xC0\xBD\xE7 \\u20AC"};
  EXPECT_EQ(sendMessageBody(request),
            "{\"CgiCmd\":\"MessageSvc.PbSendMsg\",\"CgiRequest\":{\"ToUin\":1,\"ToType\":2,"
            "\"Content\":\"\xE4\xB8\x96\xE7\x95\x8C \xE2\x82\xAC\"}}");
}

// Replies read into typed results, through the in-memory client.
TEST(OpqReplies, ListsAndProfilesAreRead) {
  FakeOpqClient opq;
  opq.setReply("GetGroupMemberLists",
               FakeOpqReply::data(
                   R"({"MemberLists":[{"Uin":7,"Uid":"u_7","Nick":"n","GroupCard":"c",)"
                   R"("MemberFlag":2,"Level":3,"CreditLevel":4,"JoinTime":5,"LastSpeakTime":6,)"
                   R"("SpecialTitle":"t"}],"LastBuffer":""})"));
  OpqResult<OpqMemberPage> page = opq.memberPage(5, "");
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value.members.size(), 1u);
  const OpqMember& m = page.value.members[0];
  EXPECT_EQ(m.uin, 7);
  EXPECT_EQ(m.uid, "u_7");
  EXPECT_EQ(m.card, "c");
  EXPECT_EQ(m.memberFlag, 2);
  EXPECT_EQ(m.level, 3);
  EXPECT_EQ(m.joinTime, 5);
  EXPECT_EQ(m.lastSpeakTime, 6);
  EXPECT_EQ(m.title, "t");

  // The current API's entry: no GroupCard, SpecialTitle or Sex. The card stays empty here; it is
  // learnt from the member's group messages.
  opq.setReply(
      "GetGroupMemberLists",
      FakeOpqReply::data(R"({"MemberLists":[{"CreditLevel":1,"JoinTime":1600000000,)"
                         R"("LastSpeakTime":1700000000,"Level":12,"MemberFlag":1,"Nick":"owner",)"
                         R"("Uid":"u_1","Uin":30001}],"LastBuffer":""})"));
  page = opq.memberPage(5, "");
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value.members.size(), 1u);
  EXPECT_EQ(page.value.members[0].nick, "owner");
  EXPECT_EQ(page.value.members[0].memberFlag, 1);
  EXPECT_EQ(page.value.members[0].level, 12);
  EXPECT_EQ(page.value.members[0].joinTime, 1600000000);
  EXPECT_EQ(page.value.members[0].card, "");
  EXPECT_EQ(page.value.members[0].title, "");
}

// QueryUinByUid: newer OPQ answers an array of one, older the object itself.
TEST(OpqReplies, QueryUinByUidInEitherForm) {
  const struct {
    const char* name;
    std::string responseData;
    int64_t uin;  // 0: OPQ names no account
    std::string nick;
    int64_t sex;
  } cases[] = {
      {"an array of one (newer OPQ)",
       R"([{"Uin":8,"Uid":"u_8","Nick":"a","Head":"h","Signature":"s","Sex":2,"Level":3,)"
       R"("Mark":""}])",
       8, "a", 2},
      {"the object itself (older OPQ)", R"({"Uin":9,"Uid":"u_9","Nick":"b","Sex":255})", 9, "b",
       255},
      {"an array of several: the first", R"([{"Uin":7,"Nick":"c"},{"Uin":6,"Nick":"d"}])", 7, "c",
       0},
      {"an empty array", "[]", 0, "", 0},
      {"an array whose entry is no object", "[null]", 0, "", 0},
      {"null", "null", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpqClient opq;
    opq.setReply("QueryUinByUid", FakeOpqReply::data(c.responseData));
    const OpqResult<OpqUserProfile> profile = opq.queryUinByUid("u_x");
    EXPECT_TRUE(profile.ok()) << profile.status.describe();
    EXPECT_EQ(profile.value.uin, c.uin);
    EXPECT_EQ(profile.value.nick, c.nick);
    EXPECT_EQ(profile.value.sex, c.sex);
  }
}

// QQUsers[].QQ is a string in the SDKs that read it; a number, null for "none" and a reply
// without the list (which tells nothing) are read too.
TEST(OpqReplies, ClusterInfoAccounts) {
  struct Case {
    const char* name;
    FakeOpqReply reply;
    bool ok;
    bool listsAccounts;
    std::vector<std::string> accounts;
  };
  const Case cases[] = {
      {"QQ as text",
       FakeOpqReply::data(R"({"QQUsers":[{"QQ":"10001","Uin":10001},{"QQ":"10002"}]})"),
       true,
       true,
       {"10001", "10002"}},
      {"QQ as a number",
       FakeOpqReply::data(R"({"QQUsers":[{"QQ":2845120003}]})"),
       true,
       true,
       {"2845120003"}},
      {"entries without a QQ are left out",
       FakeOpqReply::data(R"({"QQUsers":[{"Uin":5},{"QQ":""},{"QQ":null},{"QQ":"7"}]})"),
       true,
       true,
       {"7"}},
      {"no account", FakeOpqReply::data(R"({"QQUsers":[],"QQUsersCounts":0})"), true, true, {}},
      {"null list", FakeOpqReply::data(R"({"QQUsers":null})"), true, true, {}},
      {"no list", FakeOpqReply::data(R"({"Version":"v6.9.28"})"), true, false, {}},
      {"no envelope, no ResponseData", FakeOpqReply::json(R"({"Alloc":1})"), true, false, {}},
      // A GET has no CgiCmd to refuse; a reply without a Ret is not a refusal.
      {"no CgiBaseResponse",
       FakeOpqReply::json(R"({"ResponseData":{"QQUsers":[{"QQ":"3"}]}})"),
       true,
       true,
       {"3"}},
      {"refused", FakeOpqReply::refused(-1, "no such call"), false, false, {}},
      {"not JSON", FakeOpqReply::json("<html></html>"), false, false, {}},
      {"HTTP 404", FakeOpqReply::httpStatus(404, "404 page not found"), false, false, {}},
      {"no answer", FakeOpqReply::failure(OpqFailure::kConnect), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpqClient opq;
    opq.setReply(kClusterInfoKey, c.reply);
    const OpqResult<OpqClusterInfo> info = opq.clusterInfo();
    EXPECT_EQ(info.ok(), c.ok) << info.status.describe();
    EXPECT_EQ(info.value.listsAccounts, c.listsAccounts);
    EXPECT_EQ(info.value.accounts, c.accounts);
    ASSERT_EQ(opq.calls().size(), 1u);
    EXPECT_EQ(opq.calls()[0].endpoint, OpqEndpoint::kClusterInfo);
  }
}

TEST(OpqReplies, PagingHelpersJoinPagesAndFailWhole) {
  FakeOpqClient opq;
  opq.setHandler([](const FakeOpqCall& call) {
    const std::string buffer = call.request().getText("CgiRequest.LastBuffer");
    if (buffer.empty())
      return FakeOpqReply::data(R"({"MemberLists":[{"Uin":1}],"LastBuffer":"p2"})");
    if (buffer == "p2")
      return FakeOpqReply::data(R"({"MemberLists":[{"Uin":2}],"LastBuffer":"p3"})");
    return FakeOpqReply::data(R"({"MemberLists":[{"Uin":3}]})");
  });
  OpqResult<std::vector<OpqMember>> all = opq.allMembers(5);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(all.value[2].uin, 3);
  EXPECT_EQ(opq.calls("GetGroupMemberLists").size(), 3u);

  // A failing second page fails the listing.
  opq.setHandler([](const FakeOpqCall& call) {
    if (call.request().getText("CgiRequest.LastBuffer").empty()) {
      return FakeOpqReply::data(R"({"MemberLists":[{"Uin":1}],"LastBuffer":"p2"})");
    }
    return FakeOpqReply::failure(OpqFailure::kTimeout);
  });
  OpqResult<std::vector<OpqMember>> failed = opq.allMembers(5);
  EXPECT_EQ(failed.status.failure, OpqFailure::kTimeout);
  EXPECT_TRUE(failed.value.empty());

  // Friends end on a LastUin of 0 or an empty page.
  opq.setHandler({});
  opq.queueReply("GetFriendLists",
                 FakeOpqReply::data(R"({"FriendLists":[{"Uin":1,"Nick":"a"}],"LastUin":1})"));
  opq.queueReply("GetFriendLists",
                 FakeOpqReply::data(R"({"FriendLists":[{"Uin":2}],"LastUin":0})"));
  OpqResult<std::vector<OpqFriend>> friends = opq.allFriends();
  ASSERT_EQ(friends.value.size(), 2u);
  EXPECT_EQ(opq.calls("GetFriendLists").back().request().getInt64("CgiRequest.LastUin"), 1);

  // Group pages follow LastBuffer.
  opq.queueReply("GetGroupLists",
                 FakeOpqReply::data(R"({"GroupLists":[{"GroupCode":1}],"LastBuffer":"g2"})"));
  opq.queueReply("GetGroupLists",
                 FakeOpqReply::data(R"({"GroupLists":[{"GroupCode":2,)"
                                    R"("GroupName":"x","MemberCnt":3,"GroupCnt":9}]})"));
  OpqResult<std::vector<OpqGroup>> groups = opq.allGroups();
  ASSERT_EQ(groups.value.size(), 2u);
  EXPECT_EQ(groups.value[1].maxMemberCount, 9);
  EXPECT_EQ(opq.calls("GetGroupLists").back().body,
            R"({"CgiCmd":"GetGroupLists","CgiRequest":{"LastBuffer":"g2"}})");
}

}  // namespace
}  // namespace bridge
