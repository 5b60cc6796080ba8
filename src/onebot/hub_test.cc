#include "onebot/hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace bridge {
namespace {

class RecordingSession : public OneBotSession {
 public:
  RecordingSession(bool events, MessageFormat format, bool up, EventFilter filter = {})
      : events_(events), format_(format), up_(up), filter_(std::move(filter)) {}
  bool takesEvents() const override { return events_; }
  MessageFormat messageFormat() const override { return format_; }
  void deliverEvent(EventForms& event) override {
    got.emplace_back(event.local(format_));
    addresses.push_back(event.local(format_).data());
  }
  void deliverHeldEvent(EventForms& event) override { held.emplace_back(event.local(format_)); }
  void wakeHeld() override { ++wakes; }
  void deliverHeartbeat(std::string_view heartbeat) override { beats.emplace_back(heartbeat); }
  bool connected() const override { return up_; }
  const EventFilter& eventFilter() const override { return filter_; }

  std::vector<std::string> got, held, beats;
  int wakes = 0;
  std::vector<const char*> addresses;

 private:
  bool events_;
  MessageFormat format_;
  bool up_;
  EventFilter filter_;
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

// Only the holding thread's events are held, and only until it releases them, which wakes every
// event-taking session once; the other threads' events go out as ever meanwhile.
TEST(OneBotHubTest, AHoldCoversTheHoldingThreadsEventsUntilItsRelease) {
  OneBotHub hub;
  auto events = std::make_shared<RecordingSession>(true, MessageFormat::kString, true);
  auto actionsOnly = std::make_shared<RecordingSession>(false, MessageFormat::kString, true);
  hub.add(events);
  hub.add(actionsOnly);

  hub.holdWakeUps();
  hub.publishEvent(R"({"n":1})", MessageFormat::kString);
  std::thread other([&] {
    hub.publishEvent(R"({"n":2})", MessageFormat::kString);
    hub.releaseWakeUps();  // not its hold: nothing ends
  });
  other.join();
  hub.publishEvent(R"({"n":3})", MessageFormat::kString);
  EXPECT_EQ(events->held, (std::vector<std::string>{R"({"n":1})", R"({"n":3})"}));
  EXPECT_EQ(events->got, std::vector<std::string>{R"({"n":2})"});
  EXPECT_EQ(events->wakes, 0);

  hub.releaseWakeUps();
  EXPECT_EQ(events->wakes, 1);
  EXPECT_EQ(actionsOnly->wakes, 0);
  hub.publishEvent(R"({"n":4})", MessageFormat::kString);
  EXPECT_EQ(events->got, (std::vector<std::string>{R"({"n":2})", R"({"n":4})"}));
  EXPECT_EQ(events->held.size(), 2u);
  hub.releaseWakeUps();  // a second release has nothing to end
  EXPECT_EQ(events->wakes, 1);
}

// Events as the intake writes them, cut to the members filters read and a few around them.
constexpr std::string_view kGroupMessage =
    R"({"time":1,"self_id":10000,"post_type":"message","message_type":"group","sub_type":"normal",)"
    R"("message_id":5,"user_id":30003,"group_id":20002,"anonymous":null,"message":"hi",)"
    R"("raw_message":"hi","font":0,"sender":{"user_id":30003,"nickname":"a"}})";
constexpr std::string_view kFriendMessage =
    R"({"time":1,"self_id":10000,"post_type":"message","message_type":"private",)"
    R"("sub_type":"friend","message_id":6,"user_id":40004,"message":"hi","raw_message":"hi"})";
constexpr std::string_view kTemporaryMessage =
    R"({"time":1,"self_id":10000,"post_type":"message","message_type":"private",)"
    R"("sub_type":"group","message_id":7,"user_id":40004,"group_id":20002,"message":"hi"})";
constexpr std::string_view kJoinNotice =
    R"({"time":1,"self_id":10000,"post_type":"notice","notice_type":"group_increase",)"
    R"("sub_type":"approve","group_id":20002,"operator_id":0,"user_id":50005})";
constexpr std::string_view kFriendRequest =
    R"({"time":1,"self_id":10000,"post_type":"request","request_type":"friend",)"
    R"("user_id":60006,"comment":"hi","flag":"f"})";
// A member of the same name inside a value is not the event's own.
constexpr std::string_view kNestedDecoy =
    R"({"post_type":"notice","extra":{"group_id":111,"user_id":1},"group_id":222})";
constexpr std::string_view kOwnGroupMessage =
    R"({"time":1,"self_id":10000,"post_type":"message_sent","message_type":"group",)"
    R"("sub_type":"normal","message_id":8,"user_id":10000,"group_id":20002,"message":"me"})";
constexpr std::string_view kOwnPrivateMessage =
    R"({"time":1,"self_id":10000,"post_type":"message_sent","message_type":"private",)"
    R"("sub_type":"friend","message_id":9,"user_id":10000,"target_id":40004,"message":"me"})";

EventFilter filterOf(void (*set)(EventFilter&)) {
  EventFilter filter;
  set(filter);
  return filter;
}

// Each case runs through the hub, to one session with the filter: the own messages by their own
// call, as the intake publishes them.
TEST(OneBotHubTest, AFilterPassesOnlyTheEventsItNames) {
  struct Case {
    const char* name;
    EventFilter filter;
    std::string_view event;
    bool delivered;
  };
  const EventFilter none;
  const EventFilter self = filterOf([](EventFilter& f) { f.includeSelf = true; });
  const EventFilter notices = filterOf([](EventFilter& f) { f.postTypes = {"notice"}; });
  const EventFilter groupChats = filterOf([](EventFilter& f) { f.messageTypes = {"group"}; });
  const EventFilter group20002 = filterOf([](EventFilter& f) { f.groupIds = {20002}; });
  const EventFilter group99 = filterOf([](EventFilter& f) { f.groupIds = {99, 98}; });
  const EventFilter not20002 = filterOf([](EventFilter& f) { f.excludeGroupIds = {20002}; });
  const EventFilter bob = filterOf([](EventFilter& f) { f.userIds = {40004}; });
  const EventFilter notAlice = filterOf([](EventFilter& f) { f.excludeUserIds = {30003}; });
  const Case cases[] = {
      {"no filter: a message", none, kGroupMessage, true},
      {"no filter: a request", none, kFriendRequest, true},
      {"no filter: no own message", none, kOwnGroupMessage, false},
      {"include_self: own group message", self, kOwnGroupMessage, true},
      {"include_self: own private message", self, kOwnPrivateMessage, true},
      {"include_self alone holds nothing else back", self, kJoinNotice, true},
      {"post_types notice: a message", notices, kGroupMessage, false},
      {"post_types notice: a notice", notices, kJoinNotice, true},
      {"post_types notice: a request", notices, kFriendRequest, false},
      {"post_types message: an own message counts as one",
       filterOf([](EventFilter& f) { f.postTypes = {"message"}, f.includeSelf = true; }),
       kOwnPrivateMessage, true},
      {"post_types notice: no own message",
       filterOf([](EventFilter& f) { f.postTypes = {"notice"}, f.includeSelf = true; }),
       kOwnGroupMessage, false},
      {"message_types group: a group message", groupChats, kGroupMessage, true},
      {"message_types group: a friend message", groupChats, kFriendMessage, false},
      {"message_types group: a notice has no message_type", groupChats, kJoinNotice, true},
      {"group_ids: its group", group20002, kGroupMessage, true},
      {"group_ids: another group", group99, kGroupMessage, false},
      {"group_ids: another group's notice", group99, kJoinNotice, false},
      {"group_ids: a temporary chat names its group", group99, kTemporaryMessage, false},
      {"group_ids: a friend message has no group", group99, kFriendMessage, true},
      {"exclude_group_ids: that group", not20002, kGroupMessage, false},
      {"exclude_group_ids: its notice", not20002, kJoinNotice, false},
      {"exclude_group_ids: a friend", not20002, kFriendMessage, true},
      {"user_ids: that user", bob, kFriendMessage, true},
      {"user_ids: another user in a group", bob, kGroupMessage, false},
      {"user_ids: another user's request", bob, kFriendRequest, false},
      {"exclude_user_ids: that user", notAlice, kGroupMessage, false},
      {"exclude_user_ids: another", notAlice, kFriendMessage, true},
      {"user_ids: own message to that user (target_id)",
       filterOf([](EventFilter& f) { f.userIds = {40004}, f.includeSelf = true; }),
       kOwnPrivateMessage, true},
      {"exclude_user_ids: own message to that user",
       filterOf([](EventFilter& f) { f.excludeUserIds = {40004}, f.includeSelf = true; }),
       kOwnPrivateMessage, false},
      {"user_ids: an own group message has no user",
       filterOf([](EventFilter& f) { f.userIds = {40004}, f.includeSelf = true; }),
       kOwnGroupMessage, true},
      {"group_ids and exclude_user_ids both hold",
       filterOf([](EventFilter& f) { f.groupIds = {20002}, f.excludeUserIds = {30003}; }),
       kGroupMessage, false},
      {"the top-level group_id, not a nested one",
       filterOf([](EventFilter& f) { f.groupIds = {222}; }), kNestedDecoy, true},
      {"a nested group_id is no group", filterOf([](EventFilter& f) { f.groupIds = {111}; }),
       kNestedDecoy, false},
      {"a nested user_id is no user", filterOf([](EventFilter& f) { f.excludeUserIds = {1}; }),
       kNestedDecoy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneBotHub hub;
    auto session = std::make_shared<RecordingSession>(true, MessageFormat::kString, true, c.filter);
    hub.add(session);
    if (topLevelMember(c.event, "post_type") == R"("message_sent")") {
      hub.publishOwnMessage(c.event, MessageFormat::kString);
    } else {
      hub.publishEvent(c.event, MessageFormat::kString);
    }
    EXPECT_EQ(session->got.size(), c.delivered ? 1u : 0u);
    // The decision alone, from the facts read once.
    EXPECT_EQ(filterTakes(c.filter, eventFactsOf(c.event)), c.delivered);
  }
}

TEST(OneBotHubTest, EventFactsAreTheTopLevelMembers) {
  const EventFacts own = eventFactsOf(kOwnPrivateMessage);
  EXPECT_EQ(own.postType, "message_sent");
  EXPECT_EQ(own.messageType, "private");
  EXPECT_EQ(own.groupId, std::nullopt);
  EXPECT_EQ(own.userId, 40004);  // the other party, not the bot
  const EventFacts notice = eventFactsOf(kNestedDecoy);
  EXPECT_EQ(notice.postType, "notice");
  EXPECT_EQ(notice.messageType, std::nullopt);
  EXPECT_EQ(notice.groupId, 222);
  EXPECT_EQ(notice.userId, std::nullopt);
  // Spaced out, as the lifecycle event is written; ids that are no integers are none.
  const EventFacts spaced =
      eventFactsOf(R"({ "post_type" : "meta_event" , "group_id" : "12", "user_id": 1.5 })");
  EXPECT_EQ(spaced.postType, "meta_event");
  EXPECT_EQ(spaced.groupId, std::nullopt);
  EXPECT_EQ(spaced.userId, std::nullopt);
}

// One session's filter holds back only what goes to it; heartbeats and the lifecycle follow
// post_types alone.
TEST(OneBotHubTest, FiltersAreEachSessionsOwnAndMetaEventsFollowPostTypes) {
  OneBotHub hub;
  auto everything = std::make_shared<RecordingSession>(true, MessageFormat::kString, true);
  auto messagesOnly = std::make_shared<RecordingSession>(
      true, MessageFormat::kString, true,
      filterOf([](EventFilter& f) { f.postTypes = {"message"}; }));
  auto withMeta = std::make_shared<RecordingSession>(
      true, MessageFormat::kString, true,
      filterOf([](EventFilter& f) { f.postTypes = {"meta_event"}, f.groupIds = {1}; }));
  for (const auto& s : {everything, messagesOnly, withMeta}) hub.add(s);
  hub.publishEvent(kJoinNotice, MessageFormat::kString);
  hub.publishEvent(kGroupMessage, MessageFormat::kString);
  hub.publishOwnMessage(kOwnGroupMessage, MessageFormat::kString);
  EXPECT_EQ(everything->got,
            (std::vector<std::string>{std::string(kJoinNotice), std::string(kGroupMessage)}));
  EXPECT_EQ(messagesOnly->got, std::vector<std::string>{std::string(kGroupMessage)});
  EXPECT_TRUE(withMeta->got.empty());
  hub.publishHeartbeat("{}");
  EXPECT_EQ(everything->beats.size(), 1u);
  EXPECT_TRUE(messagesOnly->beats.empty());
  EXPECT_EQ(withMeta->beats.size(), 1u);
  EXPECT_FALSE(messagesOnly->eventFilter().takesMetaEvents());
  EXPECT_TRUE(withMeta->eventFilter().takesMetaEvents());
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
