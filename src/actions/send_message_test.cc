// Sends through the dispatcher's path against the in-memory OPQ client: what each segment
// becomes in OPQ's request, and every way a send is refused with nothing sent.
#include "actions/send_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "actions/dispatcher.h"
#include "json/text_templates.h"
#include "opq/testing/fake_opq_client.h"
#include "store/message_store.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

std::string sendBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

std::string uploadBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

std::string groupSend(std::string_view messageJson, std::string_view extra = {}) {
  return R"({"action":"send_group_msg","params":{"group_id":20002,"message":)" +
         std::string(messageJson) + std::string(extra) + "}}";
}

class SendMessageTest : public ::testing::Test {
 protected:
  SendMessageTest() {
    store_.open("");
    // Upload n answers FileId n, FileMd5 "m<n>", FileSize 10 + n, FileToken "t<n>".
    opq_.setHandler([this](const FakeOpqCall& call) {
      if (call.cgiCmd == "PicUp.DataUp") {
        const int n = ++uploads_;
        return FakeOpqReply::data(R"({"FileId":)" + std::to_string(n) + R"(,"FileMd5":"m)" +
                                  std::to_string(n) + R"(","FileSize":)" + std::to_string(10 + n) +
                                  R"(,"FileToken":"t)" + std::to_string(n) + "\"}");
      }
      return FakeOpqReply::data(R"({"MsgSeq":)" + std::to_string(++sends_) + R"(,"MsgTime":)" +
                                std::to_string(std::time(nullptr)) + "}");
    });
    members_.storeGroup(20002, {{.uin = 111, .uid = "u_111", .nick = "bob", .card = ""},
                                {.uin = 222, .uid = "u_222", .nick = "al", .card = "Alice"}});
    dir_ = fs::temp_directory_path() / ("send_message_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~SendMessageTest() override { fs::remove_all(dir_); }

  // The frame as the link hands it over (utf8JsonToLocal).
  std::string call(std::string_view frame) {
    return handleAction(context_, utf8JsonToLocal(frame));
  }

  // The bodies of the calls made since the last look, by CgiCmd.
  std::vector<std::string> bodies(std::string_view cgiCmd) {
    std::vector<std::string> found;
    for (const FakeOpqCall& c : opq_.calls(cgiCmd)) found.push_back(c.body);
    return found;
  }

  void reset() {
    opq_.clearCalls();
    uploads_ = 0;
  }

  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  FakeOpqClient opq_;
  MemberCache members_;
  MessageStore store_;
  ActionContext context_{opq_, members_, &store_, "10000"};
  int uploads_ = 0;
  int sends_ = 0;
  fs::path dir_;
};

// Text and the segments that live inside Content.
TEST_F(SendMessageTest, SegmentsInTheContent) {
  struct Case {
    const char* name;
    std::string frame;
    std::string request;
  };
  const Case cases[] = {
      {"plain text", groupSend(R"("hi there")"),
       R"("ToUin":20002,"ToType":2,"Content":"hi there")"},
      {"mention by card, by nickname, unknown by number, all, in place",
       groupSend(R"("a[CQ:at,qq=222]b[CQ:at,qq=111][CQ:at,qq=333]c[CQ:at,qq=all]")"),
       "\"ToUin\":20002,\"ToType\":2,\"Content\":\"a@Alice b@bob @333 c@\xE5\x85\xA8\xE4\xBD\x93"
       "\xE6\x88\x90\xE5\x91\x98 \",\"AtUinLists\":[{\"Uin\":222,\"Nick\":\"Alice\"},{\"Uin\":111,"
       "\"Nick\":\"bob\"},{\"Uin\":333,\"Nick\":\"333\"},{\"Uin\":0,\"Nick\":\"\xE5\x85\xA8\xE4\xBD"
       "\x93\xE6\x88\x90\xE5\x91\x98\"}]"},
      {"mention segments from an array, as NoneBot's at_sender sends them",
       groupSend(R"([{"type":"at","data":{"qq":"111"}},{"type":"text","data":{"text":" "}},)"
                 R"({"type":"text","data":{"text":"pong"}}])"),
       R"("ToUin":20002,"ToType":2,"Content":"@bob pong","AtUinLists":[{"Uin":111,"Nick":"bob"}])"},
      {"a mention before text that brings its own blank, or a line break, gets none of its own",
       groupSend(R"("[CQ:at,qq=111] hi[CQ:at,qq=222]\nl2[CQ:at,qq=all]\tt")"),
       "\"ToUin\":20002,\"ToType\":2,\"Content\":\"@bob hi@Alice\\nl2@\xE5\x85\xA8\xE4\xBD\x93"
       "\xE6\x88\x90\xE5\x91\x98\\tt\",\"AtUinLists\":[{\"Uin\":111,\"Nick\":\"bob\"},{\"Uin\":"
       "222,\"Nick\":\"Alice\"},{\"Uin\":0,\"Nick\":\"\xE5\x85\xA8\xE4\xBD\x93\xE6\x88\x90\xE5\x91"
       "\x98\"}]"},
      {"an ideographic space counts as a blank; two mentions and a last one keep theirs",
       groupSend("\"[CQ:at,qq=111]\xE3\x80\x80x[CQ:at,qq=111][CQ:at,qq=222]y [CQ:at,qq=111]\""),
       "\"ToUin\":20002,\"ToType\":2,\"Content\":\"@bob\xE3\x80\x80x@bob @Alice y @bob \","
       "\"AtUinLists\":[{\"Uin\":111,\"Nick\":\"bob\"},{\"Uin\":111,\"Nick\":\"bob\"},{\"Uin\":"
       "222,\"Nick\":\"Alice\"},{\"Uin\":111,\"Nick\":\"bob\"}]"},
      {"face",
       groupSend(R"([{"type":"face","data":{"id":"178"}},{"type":"text","data":{"text":"x"}}])"),
       "\"ToUin\":20002,\"ToType\":2,\"Content\":\"[\xE8\xA1\xA8\xE6\x83\x85"
       "178]x\""},
      {"xml card", groupSend(R"([{"type":"xml","data":{"data":"<msg/>"}}])"),
       R"("ToUin":20002,"ToType":2,"Content":"<msg\/>","SubMsgType":12)"},
      {"json card", groupSend(R"("[CQ:json,data={&#91;1&#93;&#44;2}]")"),
       R"("ToUin":20002,"ToType":2,"Content":"{[1],2}","SubMsgType":51)"},
      {"CQ escapes resolved, never a code",
       groupSend(R"("a &amp; b &#91;CQ:image,file=file:///etc/passwd&#93;")"),
       R"("ToUin":20002,"ToType":2,"Content":"a & b [CQ:image,file=file:\/\/\/etc\/passwd]")"},
      {"auto_escape takes the string literally",
       groupSend(R"("[CQ:at,qq=111] &amp;")", R"(,"auto_escape":true)"),
       R"("ToUin":20002,"ToType":2,"Content":"[CQ:at,qq=111] &amp;")"},
      {"a code without its bracket is text", groupSend(R"("[CQ:image,file=http://h/a.png")"),
       R"("ToUin":20002,"ToType":2,"Content":"[CQ:image,file=http:\/\/h\/a.png")"},
      {"a line feed stays one, control characters escaped", groupSend(R"("l1\nl2\tx\u0001")"),
       R"("ToUin":20002,"ToType":2,"Content":"l1\nl2\tx\u0001")"},
      {"null data values count as not given",
       groupSend(R"([{"type":"text","data":{"text":"t","extra":null}}])"),
       R"("ToUin":20002,"ToType":2,"Content":"t")"},
      {"temporary chat: ToType 3 with the group",
       R"({"action":"send_private_msg","params":{"user_id":30003,"group_id":20002,"message":"t"}})",
       R"("ToUin":30003,"ToType":3,"GroupCode":20002,"Content":"t")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string reply = call(c.frame);
    EXPECT_NE(reply.find(R"("status":"ok")"), std::string::npos) << reply;
    ASSERT_EQ(bodies("MessageSvc.PbSendMsg").size(), 1u);
    EXPECT_EQ(bodies("MessageSvc.PbSendMsg")[0], sendBody(c.request));
  }
}

TEST_F(SendMessageTest, MediaFromEverySourceAreUploadedFirst) {
  const std::string png = file("a b.png", std::string("\x89PNG\r\n\x1a\n", 8) + "//j8+");
  const std::string amr = file("v.amr", "#!AMR");
  struct Case {
    const char* name;
    std::string frame;
    std::vector<std::string> uploads;
    std::string request;
  };
  const Case cases[] = {
      {"image from a URL, in a group",
       groupSend(R"([{"type":"image","data":{"file":"https://h.example/a.png"}}])"),
       {uploadBody(R"("CommandId":2,"FileUrl":"https:\/\/h.example\/a.png")")},
       R"("Images":[{"FileId":1,"FileMd5":"m1","FileSize":11}],"ToUin":20002,"ToType":2,"Content":"")"},
      {"local image (percent-escaped path) and base64 image, private",
       R"({"action":"send_private_msg","params":{"user_id":5,"message":"x[CQ:image,file=file://)" +
           fs::path(png).parent_path().string() + R"(/a%20b.png][CQ:image,file=base64://QUJD]"}})",
       {uploadBody(R"("CommandId":1,"Base64Buf":"iVBORw0KGgovL2o4Kw==")"),
        uploadBody(R"("CommandId":1,"Base64Buf":"QUJD")")},
       R"("Images":[{"FileId":1,"FileMd5":"m1","FileSize":11},{"FileId":2,"FileMd5":"m2",)"
       R"("FileSize":12}],"ToUin":5,"ToType":1,"Content":"x")"},
      {"voice from a local file, in a group",
       groupSend(R"([{"type":"record","data":{"file":"file://)" + amr + R"("}}])"),
       {uploadBody(R"("CommandId":29,"Base64Buf":"IyFBTVI=")")},
       R"("Voice":{"FileToken":"t1","FileMd5":"m1","FileSize":11},"ToUin":20002,"ToType":2,"Content":"")"},
      {"base64 without its padding is padded",
       groupSend(R"([{"type":"image","data":{"file":"base64://QUI"}}])"),
       {uploadBody(R"("CommandId":2,"Base64Buf":"QUI=")")},
       R"("Images":[{"FileId":1,"FileMd5":"m1","FileSize":11}],"ToUin":20002,"ToType":2,"Content":"")"},
      {"voice from a URL, private",
       R"({"action":"send_private_msg","params":{"user_id":5,"message":"[CQ:record,file=http://h/v.amr]"}})",
       {uploadBody(R"("CommandId":26,"FileUrl":"http:\/\/h\/v.amr")")},
       R"("Voice":{"FileToken":"t1","FileMd5":"m1","FileSize":11},"ToUin":5,"ToType":1,"Content":"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string reply = call(c.frame);
    EXPECT_NE(reply.find(R"("status":"ok")"), std::string::npos) << reply;
    EXPECT_EQ(bodies("PicUp.DataUp"), c.uploads);
    std::vector<FakeOpqCall> calls = opq_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().cgiCmd, "MessageSvc.PbSendMsg");
    EXPECT_EQ(calls.back().body, sendBody(c.request));
  }
}

// Every refusal: failed, a message naming the cause, and nothing sent.
TEST_F(SendMessageTest, RefusalsSendNothing) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir_ / "big.png").string();
  {
    std::ofstream(big) << "";
    fs::resize_file(big, kMaxImageBytes + 1);
  }
  const std::string voice11 = (dir_ / "v11.amr").string();
  {
    std::ofstream(voice11) << "";
    fs::resize_file(voice11, kMaxVoiceBytes + 1);
  }
  const std::string real = (dir_ / "real.png").string();
  std::ofstream(real) << "x";
  struct Case {
    std::string message;  // the message JSON
    int retcode;
    std::string text;  // the start of the failure message
  };
  const Case cases[] = {
      {R"([{"type":"music","data":{"type":"qq","id":"1"}}])", 100,
       "segment type music is not supported"},
      {R"("hi[CQ:shake]")", 100, "segment type shake is not supported"},
      {R"([{"type":"video","data":{"file":"https://h/v.mp4"}}])", 100,
       "segment type video is not supported"},
      {R"([{"data":{"text":"x"}}])", 100, "every message segment must be an object with a type"},
      {R"([{"type":"at","data":{"qq":"bob"}}])", 100, "at: qq must be a QQ number"},
      {R"([{"type":"reply","data":{"id":"999"}}])", 102, "reply: message 999 is not known"},
      {R"([{"type":"reply","data":{"id":"x"}}])", 100, "reply: id must be a message id"},
      {R"([{"type":"image","data":{"file":"abc.jpg"}}])", 100,
       "image: file must be file://, http(s):// or base64://"},
      {R"([{"type":"image","data":{"file":"file:///etc"}}])", 103, "image /etc: is a directory"},
      {R"([{"type":"image","data":{"file":"file:///dev/zero"}}])", 103,
       "image /dev/zero: is not a regular file"},
      {R"([{"type":"image","data":{"file":"file://)" + fifo + R"("}}])", 103,
       "image " + fifo + ": is not a regular file"},
      {R"([{"type":"image","data":{"file":"file:///no/such/file.png"}}])", 103,
       "image /no/such/file.png: No such file or directory"},
      {R"([{"type":"image","data":{"file":"file://)" + big + R"("}}])", 103,
       "image " + big + ": is too large (31457281 bytes, at most 31457280)"},
      {R"([{"type":"record","data":{"file":"file://)" + voice11 + R"("}}])", 103,
       "record " + voice11 + ": is too large"},
      // The path ends at the NUL for the system: it must not read real.png.
      {R"([{"type":"image","data":{"file":"file://)" + real + R"(\u0000.gif"}}])", 103,
       "image " + real},
      {R"("[CQ:record,file=base64://QQ==][CQ:record,file=base64://QQ==]")", 100,
       "only one record per message"},
      // Data that is not Base64 is never uploaded as it came.
      {R"([{"type":"image","data":{"file":"base64://!!\"\\}{\u2026"}}])", 100,
       "image: the base64:// data is not Base64"},
      {R"("[CQ:image,file=base64://QUJD\nRA==]")", 100, "image: the base64:// data is not Base64"},
      {R"("[CQ:record,file=base64://QQ=A]")", 100, "record: the base64:// data is not Base64"},
      {R"("[CQ:image,file=base64://]")", 100, "image: base64:// carries no data"},
      {R"([{"type":"xml","data":{"data":"<a/>"}},{"type":"text","data":{"text":"x"}}])", 100,
       "an xml or json segment is sent alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    reset();
    const std::string reply = call(groupSend(c.message));
    JsonDocument parsed;
    parsed.parse(reply);
    EXPECT_EQ(parsed.getText("status"), "failed") << reply;
    EXPECT_EQ(parsed.getInt("retcode"), c.retcode) << reply;
    EXPECT_EQ(parsed.getText("message").substr(0, c.text.size()), c.text) << reply;
    EXPECT_EQ(opq_.callCount(), 0u);
  }
  // A failed upload fails the send, naming the medium; the message does not go out.
  reset();
  opq_.queueReply("PicUp.DataUp", FakeOpqReply::failure(OpqFailure::kTimeout));
  EXPECT_EQ(call(groupSend(R"("[CQ:image,file=https://h/a.png]")")),
            R"({"status":"failed","retcode":100,"data":null,)"
            R"("message":"image upload failed: OPQ did not answer in time"})");
  EXPECT_TRUE(bodies("MessageSvc.PbSendMsg").empty());
}

TEST_F(SendMessageTest, ReplyQuotesTheStoredMessage) {
  StoredMessage quoted;
  quoted.kind = kGroupTarget;
  quoted.group = 20002;
  quoted.sender = 111;
  quoted.msgSeq = 77;
  quoted.msgTime = std::time(nullptr);
  quoted.msgUid = 72057594738398933;
  const int32_t id = store_.store(quoted).id;
  reset();
  call(groupSend(R"([{"type":"reply","data":{"id":")" + std::to_string(id) +
                 R"("}},{"type":"text","data":{"text":"ok"}}])"));
  ASSERT_EQ(bodies("MessageSvc.PbSendMsg").size(), 1u);
  EXPECT_EQ(
      bodies("MessageSvc.PbSendMsg")[0],
      sendBody(R"("ToUin":20002,"ToType":2,"Content":"ok","ReplyTo":{"MsgSeq":77,"MsgTime":)" +
               std::to_string(quoted.msgTime) + R"(,"MsgUid":72057594738398933})"));
}

TEST_F(SendMessageTest, ReadingLocalFilesNeverBlocksOrThrows) {
  const std::string fifo = (dir_ / "fifo2").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readLocalFile(fifo, 100).error, "is not a regular file");
  EXPECT_EQ(readLocalFile("/dev/urandom", 100).error, "is not a regular file");
  EXPECT_EQ(readLocalFile(dir_.string(), 100).error, "is a directory");
  const std::string ok = file("ok.bin", std::string("a\0b", 3));
  LocalFile read = readLocalFile(ok, 3);
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.bytes, std::string("a\0b", 3));
  EXPECT_EQ(readLocalFile(ok, 2).error, "is too large (3 bytes, at most 2)");
}

TEST(Base64Encode, MatchesTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("\xff\xfe\xfd"), "//79");
}

TEST(IsBase64, TheStandardAlphabetWithItsPaddingOrNone) {
  for (std::string_view good : {"QUJD", "QUI=", "QQ==", "QUI", "QQ", "//79+A==", "Zm9vYmFy"}) {
    EXPECT_TRUE(isBase64(good)) << good;
  }
  for (std::string_view bad :
       {"", "Q", "QUJDR", "Q===", "QQ=", "QQ=A", "====", "QUJD====", "QU JD", "QUJD\n", "QUJD\r\n",
        "QU-_", "QUJD\\u0041", "!!\"}{", "QUJD\xA1\xAD"}) {
    EXPECT_FALSE(isBase64(bad)) << bad;
  }
}

TEST(LocalFilePath, StartsAtTheRootAndDecodesPercentEscapes) {
  EXPECT_EQ(localFilePath("tmp/a%20b.png"), "/tmp/a b.png");
  EXPECT_EQ(localFilePath("x%2"), "/x%2");
  EXPECT_EQ(localFilePath("%E4%B8%AD"), "/\xE4\xB8\xAD");
  // A NUL would cut the path short: "/etc/hostname%00.png" must not name /etc/hostname.
  EXPECT_EQ(localFilePath("etc/hostname%00.png"), "/etc/hostname%00.png");
}

}  // namespace
}  // namespace bridge
