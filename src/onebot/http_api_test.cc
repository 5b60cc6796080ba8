#include "onebot/http_api.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

NetRequest request(std::string method, std::string path, std::string query = "",
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string body = "") {
  NetRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(HttpApiTest, TokensArePresentedInEitherHeaderOrTheQuery) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int expected;
  } cases[] = {
      {{}, "", 401},
      {{{"Authorization", "Bearer abc"}}, "", 0},
      {{{"authorization", "bearer abc"}}, "", 0},
      {{{"Authorization", "Token abc"}}, "", 0},  // Koishi's HTTP mode, older clients
      {{{"Authorization", "Bearer abd"}}, "", 403},
      {{{"Authorization", "Bearer ab"}}, "", 403},
      {{{"Authorization", "Basic abc"}}, "", 403},
      {{}, "access_token=abc", 0},
      {{}, "group_id=1&access_token=abd", 403},
      {{}, "group_id=1", 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accessTokenStatus(request("GET", "/x", c.query, c.headers), "abc"), c.expected)
        << c.query;
  }
  EXPECT_EQ(accessTokenStatus(request("GET", "/x"), ""), 0);
}

TEST(HttpApiTest, EachFormOfRequestBecomesItsActionFrame) {
  struct Case {
    NetRequest in;
    int status;
    const char* frame;
  } cases[] = {
      {request("GET", "/send_group_msg", "group_id=123&message=%E4%BD%A0%E5%A5%BD+%5B"), 0,
       R"({"action":"send_group_msg","params":{"group_id":"123","message":"你好 ["}})"},
      {request("GET", "/get_status/"), 0, R"({"action":"get_status","params":{}})"},
      {request("GET", "/get_status", "access_token=abc"), 0,
       R"({"action":"get_status","params":{}})"},
      {request("POST", "/send_msg_async", "", {{"Content-Type", "application/json; charset=utf-8"}},
               R"({"message_type":"private","user_id":5,"message":"hi"})"),
       0,
       R"({"action":"send_msg_async","params":{"message_type":"private","user_id":5,"message":"hi"}})"},
      {request("POST", "/send_msg", "user_id=1", {{"Content-Type", "application/json"}},
               R"({"user_id":2})"),
       0, R"({"action":"send_msg","params":{"user_id":"1","user_id":2}})"},
      {request("POST", "/.handle_quick_operation", "", {{"Content-Type", "application/json"}},
               R"( {"context":{},"operation":{}} )"),
       0, R"({"action":".handle_quick_operation","params":{"context":{},"operation":{}}})"},
      {request("POST", "/send_msg", "", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "user_id=5&message=a%22b%0A"),
       0, R"({"action":"send_msg","params":{"user_id":"5","message":"a\"b\n"}})"},
      {request("POST", "/get_status"), 0, R"({"action":"get_status","params":{}})"},
      {request("POST", "/send_msg", "", {{"Content-Type", "text/plain"}}, "hi"), 406, ""},
      {request("POST", "/send_msg", "", {{"Content-Type", "application/json"}}, "[1]"), 400, ""},
      {request("POST", "/send_msg", "", {{"Content-Type", "application/json"}}, "{"), 400, ""},
      {request("PUT", "/send_msg"), 405, ""},
      {request("GET", "/"), 404, ""},
      {request("GET", "/a/b"), 404, ""},
  };
  for (const Case& c : cases) {
    const HttpActionCall call = httpActionCall(c.in);
    EXPECT_EQ(call.httpStatus, c.status) << c.in.path << "?" << c.in.query;
    EXPECT_EQ(call.frame, c.frame) << c.in.path << "?" << c.in.query;
  }
}

TEST(HttpApiTest, RepliesMapToTheStandardsStatusCodes) {
  EXPECT_EQ(httpStatusOfReply(0), 200);
  EXPECT_EQ(httpStatusOfReply(1), 200);
  EXPECT_EQ(httpStatusOfReply(100), 200);
  EXPECT_EQ(httpStatusOfReply(1404), 404);
  EXPECT_EQ(httpStatusOfReply(1400), 400);
  EXPECT_EQ(jsonQuoted("a\x01\x7f\"\\日"), "\"a\\u0001\\u007f\\\"\\\\日\"");
}

}  // namespace
}  // namespace bridge
