#include "actions/send_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_opq.h"
#include "json/document.h"
#include "opq/libcurl_opq_client.h"

namespace bridge {
namespace {

using fakes::FakeHttpResponse;
using fakes::FakeOpq;
using fakes::RecordedRequest;

constexpr std::string_view kBot = "10000";

// OPQ's HTTP API: upload number n (counting from 1 in each case) answers FileId n, FileMd5
// "m<n>", FileSize 10 + n and FileToken "t<n>"; the send request answers per sendReply_.
class SendMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<LibcurlOpqClient>(
        LibcurlOpqClientOptions{.port = std::to_string(opq_.port()), .botQq = std::string(kBot)});
    opq_.setHandler([this](const RecordedRequest& request) {
      FakeHttpResponse response;
      if (request.path() == "/v1/upload") {
        int n = ++uploads_;
        response.body =
            "{\"CgiBaseResponse\":{\"Ret\":0},\"ResponseData\":{\"FileId\":" + std::to_string(n) +
            ",\"FileMd5\":\"m" + std::to_string(n) + "\",\"FileSize\":" + std::to_string(10 + n) +
            ",\"FileToken\":\"t" + std::to_string(n) + "\"}}";
      } else if (dropSend_) {
        response.dropConnection = true;
      } else {
        response.body = sendReply_;
      }
      return response;
    });
  }

  // Sends and returns the requests OPQ received, oldest first.
  std::vector<RecordedRequest> send(int targetType, std::string_view groupId,
                                    std::string_view userId, std::string_view message,
                                    OpqSendResult* result = nullptr) {
    size_t before = opq_.requests().size();
    OpqSendResult got = sendOpqMessage(*client_, targetType, groupId, userId, message);
    if (result) *result = got;
    std::vector<RecordedRequest> all = opq_.requests();
    return std::vector<RecordedRequest>(all.begin() + before, all.end());
  }

  void resetUploads() { uploads_ = 0; }

  std::atomic<int> uploads_{0};
  std::atomic<bool> dropSend_{false};
  // Written only between sends, while no request is in flight.
  std::string sendReply_ =
      R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":4321,"MsgTime":1700000000}})";
  std::unique_ptr<LibcurlOpqClient> client_;
  FakeOpq opq_;  // last: its server stops before the members its handler reads go
};

std::string sendBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

std::string uploadBody(std::string_view cgiRequest) {
  return R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{)" + std::string(cgiRequest) + "}}";
}

TEST_F(SendMessageTest, PlainMessageIsOneSendRequestByteForByte) {
  OpqSendResult result;
  std::vector<RecordedRequest> requests = send(2, "20002", "", "hi[CQ:at,qq=10001] there", &result);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=10000");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      requests[0].body,
      R"({"CgiCmd":"MessageSvc.PbSendMsg","CgiRequest":{"ToUin":20002,"ToType":2,"Content":"hi there"}})");
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.msgSeq, 4321);
  EXPECT_EQ(result.msgTime, 1700000000);
  EXPECT_EQ(result.errorText, "");
}

// Messages without media: what reaches "ToUin", "ToType" and "Content".
TEST_F(SendMessageTest, TargetAndContentOfTextMessages) {
  struct Case {
    const char* name;
    int targetType;
    std::string groupId, userId, message, expectedRequest;
  };
  const Case cases[] = {
      {"only mentions", 2, "20002", "", "[CQ:at,qq=1][CQ:at,qq=all]",
       R"("ToUin":20002,"ToType":2,"Content":"")"},
      {"private takes userId", 1, "20002", "30003", "x",
       R"("ToUin":30003,"ToType":1,"Content":"x")"},
      {"group takes groupId", 2, "20002", "30003", "x",
       R"("ToUin":20002,"ToType":2,"Content":"x")"},
      {"group number not a number", 2, "abc", "", "x", R"("ToUin":0,"ToType":2,"Content":"x")"},
      {"unrecognised image scheme stays text", 2, "5", "", "[CQ:image,file=abc.jpg]",
       R"("ToUin":5,"ToType":2,"Content":"[CQ:image,file=abc.jpg]")"},
      {"code without closing bracket stays text", 2, "5", "", "[CQ:image,file=http://h/a.png",
       R"("ToUin":5,"ToType":2,"Content":"[CQ:image,file=http:\/\/h\/a.png")"},
      {"quote, backslash, solidus", 2, "5", "", "say \"hi\" a\\b c/d",
       R"("ToUin":5,"ToType":2,"Content":"say \"hi\" a\\b c\/d")"},
      {"CR LF is one line break, tab and lone LF escaped", 2, "5", "", "l1\r\nl2\nl3\tx",
       R"("ToUin":5,"ToType":2,"Content":"l1\nl2\nl3\tx")"},
      {"other control characters as \\u escapes", 2, "5", "",
       "a\x01"
       "b\x1f",
       R"("ToUin":5,"ToType":2,"Content":"a\u0001b\u001F")"},
      {"local text becomes UTF-8", 2, "5", "", "\xD6\xD0\xCE\xC4",
       "\"ToUin\":5,\"ToType\":2,\"Content\":\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"emoji escape becomes UTF-8", 2, "5", "", "ok \\uD83D\\uDE00",
       "\"ToUin\":5,\"ToType\":2,\"Content\":\"ok \xF0\x9F\x98\x80\""},
      {"CQ escapes are resolved and never make a code", 2, "5", "",
       "a &amp; b &#91;CQ:image,file=file:///etc/passwd&#93;",
       R"("ToUin":5,"ToType":2,"Content":"a & b [CQ:image,file=file:\/\/\/etc\/passwd]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordedRequest> requests = send(c.targetType, c.groupId, c.userId, c.message);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, sendBody(c.expectedRequest));
  }
}

// Media codes: the upload requests in order, then the send request.
TEST_F(SendMessageTest, UploadsOfEachPassAndTheirEntries) {
  struct Case {
    const char* name;
    int targetType;
    std::string message;
    std::vector<std::string> expectedUploads;
    std::string expectedSend;
  };
  const std::string image1 = R"({"FileId":1,"FileMd5":"m1","FileSize":11})";
  const std::string image2 = R"({"FileId":2,"FileMd5":"m2","FileSize":12})";
  const Case cases[] = {
      {"base64 image, group",
       2,
       "a[CQ:image,file=base64://iVBO/w==]b",
       {uploadBody(R"("CommandId":2,"Base64Buf":"iVBO/w==")")},
       R"("Images":[)" + image1 + R"(],"ToUin":7,"ToType":2,"Content":"ab")"},
      {"http image, private",
       1,
       "[CQ:image,file=http://h.example/a.png]",
       {uploadBody(R"("CommandId":1,"FileUrl":"http:\/\/h.example\/a.png")")},
       R"("Images":[)" + image1 + R"(],"ToUin":8,"ToType":1,"Content":"")"},
      {"https image with an escaped comma",
       2,
       "[CQ:image,file=https://h/a&#44;b.png]",
       {uploadBody(R"("CommandId":2,"FileUrl":"https:\/\/h\/a,b.png")")},
       R"("Images":[)" + image1 + R"(],"ToUin":7,"ToType":2,"Content":"")"},
      {"voice, private",
       1,
       "[CQ:record,file=base64://AAA/]",
       {uploadBody(R"("CommandId":26,"Base64Buf":"AAA/")")},
       R"("Voice":{"FileToken":"t1","FileMd5":"m1","FileSize":11},"ToUin":8,"ToType":1,"Content":"")"},
      {"several voices: the last one is sent",
       2,
       "[CQ:record,file=base64://AA==]v[CQ:record,file=base64://BB==]",
       {uploadBody(R"("CommandId":29,"Base64Buf":"AA==")"),
        uploadBody(R"("CommandId":29,"Base64Buf":"BB==")")},
       R"("Voice":{"FileToken":"t2","FileMd5":"m2","FileSize":12},"ToUin":7,"ToType":2,"Content":"v")"},
      {"two identical codes: two uploads, both removed",
       2,
       "[CQ:image,file=http://h/a.png]x[CQ:image,file=http://h/a.png]",
       {uploadBody(R"("CommandId":2,"FileUrl":"http:\/\/h\/a.png")"),
        uploadBody(R"("CommandId":2,"FileUrl":"http:\/\/h\/a.png")")},
       R"("Images":[)" + image1 + "," + image2 + R"(],"ToUin":7,"ToType":2,"Content":"x")"},
      {"https before base64 in the text: base64 uploads first",
       2,
       "[CQ:image,file=https://h/b.png][CQ:image,file=base64://QQ==]",
       {uploadBody(R"("CommandId":2,"Base64Buf":"QQ==")"),
        uploadBody(R"("CommandId":2,"FileUrl":"https:\/\/h\/b.png")")},
       R"("Images":[)" + image1 + "," + image2 + R"(],"ToUin":7,"ToType":2,"Content":"")"},
      {"flash image: the path includes the parameter and cannot be read",
       2,
       "[CQ:image,file=file:///C:/a.png,type=flash]",
       {uploadBody(R"("CommandId":2,"Base64Buf":"")")},
       R"("Images":[)" + image1 + R"(],"ToUin":7,"ToType":2,"Content":"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetUploads();
    std::vector<RecordedRequest> requests = send(c.targetType, "7", "8", c.message);
    ASSERT_EQ(requests.size(), c.expectedUploads.size() + 1);
    for (size_t i = 0; i < c.expectedUploads.size(); ++i) {
      EXPECT_EQ(requests[i].target, "/v1/upload?qq=10000");
      EXPECT_EQ(requests[i].body, c.expectedUploads[i]);
    }
    EXPECT_EQ(requests.back().path(), "/v1/LuaApiCaller");
    EXPECT_EQ(requests.back().body, sendBody(c.expectedSend));
  }
}

// A local file image is read, Base64-encoded (the serializer writes '/' as "\/") and uploaded
// before the images of the other passes, whatever the order in the text.
TEST_F(SendMessageTest, FileImageIsReadAndComesFirst) {
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / "send message image.png";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n\xff\xfe?>", 12);
  }
  std::string url = file.string();
  for (size_t at = url.find(' '); at != std::string::npos; at = url.find(' ')) {
    url.replace(at, 1, "%20");
  }
  ASSERT_EQ(url.front(), '/');
  const std::string message = "[CQ:image,file=http://h/x.png]see[CQ:image,file=file://" + url + "]";

  std::vector<RecordedRequest> requests = send(2, "7", "", message);
  std::filesystem::remove(file);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, uploadBody(R"("CommandId":2,"Base64Buf":"iVBORw0KGgr//j8+")"));
  EXPECT_EQ(requests[1].body, uploadBody(R"("CommandId":2,"FileUrl":"http:\/\/h\/x.png")"));
  EXPECT_EQ(
      requests[2].body,
      sendBody(
          R"("Images":[{"FileId":1,"FileMd5":"m1","FileSize":11},)"
          R"({"FileId":2,"FileMd5":"m2","FileSize":12}],"ToUin":7,"ToType":2,"Content":"see")"));
}

// A Base64 value that tries to close the string cannot add members to the upload request.
TEST_F(SendMessageTest, Base64ValueCannotInjectMembers) {
  const std::string value = R"(AA","CommandId":99,"X":"1)";
  for (const std::string prefix : {"[CQ:image,file=base64://", "[CQ:record,file=base64://"}) {
    SCOPED_TRACE(prefix);
    std::vector<RecordedRequest> requests = send(2, "7", "", prefix + value + "]");
    ASSERT_EQ(requests.size(), 2u);
    JsonDocument upload;
    ASSERT_TRUE(upload.parse(requests[0].body));
    EXPECT_EQ(upload.count("CgiRequest"), 2);
    EXPECT_EQ(upload.getText("CgiRequest.Base64Buf"), value);
  }
}

TEST_F(SendMessageTest, ResultTellsWhetherOpqAccepted) {
  struct Case {
    const char* name;
    std::string reply;
    bool drop;
    bool accepted;
    std::string errorText;
  };
  const Case cases[] = {
      {"refused", R"({"CgiBaseResponse":{"Ret":1,"ErrMsg":"no such group"}})", false, false,
       "no such group"},
      {"no answer", "", true, false, "OPQ did not answer"},
      {"not JSON", "<html>", false, false, "OPQ's reply is not JSON"},
      {"accepted", R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"MsgSeq":9}})", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendReply_ = c.reply;
    dropSend_ = c.drop;
    OpqSendResult result;
    send(2, "7", "", "x", &result);
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.errorText, c.errorText);
  }
}

TEST(CollectBetween, FindsEachValueAfterEachLeftMarker) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"", {}},
      {"[a]", {"a"}},
      {"x[a]y[b]", {"a", "b"}},
      {"[a[b]", {"a[b", "b"}},
      {"[a", {}},
      {"[a][b", {"a"}},
      {"[]", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collectBetween(c.text, "[", "]"), c.values) << c.text;
  }
}

TEST(Base64Encode, MatchesTheStandardAlphabetAndPadding) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64Encode(c.bytes), c.text) << c.text;
}

TEST(LocalFilePath, StartsAtTheRootAndDecodesPercentEscapes) {
  struct Case {
    std::string afterScheme, path;
  };
  const Case cases[] = {
      {"tmp/a.png", "/tmp/a.png"},
      {"tmp/a%20b%2Cc.png", "/tmp/a b,c.png"},
      {"tmp/%E4%B8%AD.png", "/tmp/\xE4\xB8\xAD.png"},
      {"tmp/\xD6\xD0.png", "/tmp/\xE4\xB8\xAD.png"},
      {"tmp/100%.png", "/tmp/100%.png"},
      {"C:/a.png", "/C:/a.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(localFilePath(c.afterScheme), c.path) << c.afterScheme;
}

}  // namespace
}  // namespace bridge
