#include "onebot/hub.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

class RecordingSession : public OneBotSession {
 public:
  RecordingSession(bool events, MessageFormat format, bool up)
      : events_(events), format_(format), up_(up) {}
  bool takesEvents() const override { return events_; }
  MessageFormat messageFormat() const override { return format_; }
  void deliverEvent(EventForms& event) override {
    got.push_back(event.local(format_));
    addresses.push_back(&event.local(format_));
  }
  void deliverHeartbeat(std::string_view heartbeat) override { beats.emplace_back(heartbeat); }
  bool connected() const override { return up_; }

  std::vector<std::string> got, beats;
  std::vector<const std::string*> addresses;

 private:
  bool events_;
  MessageFormat format_;
  bool up_;
};

TEST(OneBotHubTest, EachSessionGetsItsFormatMadeOnceAndActionOnlySessionsNone) {
  OneBotHub hub;
  auto array1 = std::make_shared<RecordingSession>(true, MessageFormat::kArray, true);
  auto string1 = std::make_shared<RecordingSession>(true, MessageFormat::kString, false);
  auto string2 = std::make_shared<RecordingSession>(true, MessageFormat::kString, true);
  auto actionsOnly = std::make_shared<RecordingSession>(false, MessageFormat::kString, true);
  for (const auto& s : {array1, string1, string2, actionsOnly}) hub.add(s);
  EXPECT_TRUE(hub.wants(MessageFormat::kArray));
  EXPECT_TRUE(hub.wants(MessageFormat::kString));

  const std::string event =
      R"({"message":[{"type":"text","data":{"text":"hi ]"}}],"raw_message":"hi &#93;","time":1})";
  hub.publishEvent(event, MessageFormat::kArray);
  EXPECT_EQ(array1->got, std::vector<std::string>{event});
  const std::string asString = R"({"message":"hi &#93;","raw_message":"hi &#93;","time":1})";
  EXPECT_EQ(string1->got, std::vector<std::string>{asString});  // kept for it by its own rules
  EXPECT_EQ(string2->got, std::vector<std::string>{asString});
  EXPECT_EQ(string1->addresses[0], string2->addresses[0]);  // one translation, shared
  EXPECT_TRUE(actionsOnly->got.empty());

  hub.publishHeartbeat("{}");
  EXPECT_EQ(array1->beats.size(), 1u);
  EXPECT_TRUE(string1->beats.empty());  // not connected
  EXPECT_TRUE(actionsOnly->beats.empty());
  EXPECT_TRUE(hub.anyEventTakerConnected());
  hub.remove(array1.get());
  hub.remove(string2.get());
  EXPECT_FALSE(hub.anyEventTakerConnected());
  EXPECT_FALSE(hub.wants(MessageFormat::kArray));
}

TEST(OneBotHubTest, TheStringFormTakesTheRawMessageWhateverTheTextHolds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":{"message":1},"message":[{"x":"\"]}"}],"raw_message":"q\"[]"})",
       R"({"a":{"message":1},"message":"q\"[]","raw_message":"q\"[]"})"},
      {R"({ "message" : [] , "raw_message" : "" })", R"({ "message" : "" , "raw_message" : "" })"},
      {R"({"post_type":"notice"})", R"({"post_type":"notice"})"},
      // A code page 936 character whose trail byte is '\' (0x5C) does not escape the quote.
      {"{\"message\":[\"\x95\\\"],\"raw_message\":\"\x95\\\"}",
       "{\"message\":\"\x95\\\",\"raw_message\":\"\x95\\\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(withStringMessage(c.in), c.out) << c.in;
  EXPECT_EQ(topLevelMember(R"({"status":"ok","retcode":1404,"data":null})", "retcode"), "1404");
  EXPECT_EQ(topLevelMember(R"({"data":{"retcode":5}})", "retcode"), std::nullopt);
}

}  // namespace
}  // namespace bridge
