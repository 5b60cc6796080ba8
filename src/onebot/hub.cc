#include "onebot/hub.h"

#include <algorithm>
#include <charconv>

#include "core/encoding.h"

namespace bridge {
namespace {

// Code page 936's lead bytes: the byte after one is a trail byte, which may be '"' or '\\' in
// value but never means them.
bool isLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// The end of the string that starts at json[at] ('"'), one past its closing quote; npos when
// it does not end.
size_t stringEnd(std::string_view json, size_t at) {
  for (size_t i = at + 1; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == '\\' || isLeadByte(c)) {
      ++i;
    } else if (c == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at json[at] (after blanks), one past it; npos when broken.
size_t valueEnd(std::string_view json, size_t at) {
  if (at >= json.size()) return std::string_view::npos;
  if (json[at] == '"') return stringEnd(json, at);
  if (json[at] == '{' || json[at] == '[') {
    int depth = 0;
    for (size_t i = at; i < json.size(); ++i) {
      const char c = json[i];
      if (c == '"') {
        i = stringEnd(json, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = at;
  while (i < json.size() && json[i] != ',' && json[i] != '}' && json[i] != ']' && json[i] != ' ' &&
         json[i] != '\n' && json[i] != '\r' && json[i] != '\t') {
    ++i;
  }
  return i;
}

size_t skipBlanks(std::string_view json, size_t i) {
  while (i < json.size() &&
         (json[i] == ' ' || json[i] == '\n' || json[i] == '\r' || json[i] == '\t')) {
    ++i;
  }
  return i;
}

struct MemberSpan {
  size_t valueBegin = 0, valueEnd = 0;
};

// Calls `visit(name, span)` for each top-level member of a JSON object text in order, until it
// returns true or the members end (or break off).
template <typename Visit>
void forEachMember(std::string_view json, Visit visit) {
  size_t i = skipBlanks(json, 0);
  if (i >= json.size() || json[i] != '{') return;
  ++i;
  for (;;) {
    i = skipBlanks(json, i);
    if (i >= json.size() || json[i] != '"') return;
    const size_t keyEnd = stringEnd(json, i);
    if (keyEnd == std::string_view::npos) return;
    const std::string_view name = json.substr(i + 1, keyEnd - i - 2);
    i = skipBlanks(json, keyEnd);
    if (i >= json.size() || json[i] != ':') return;
    i = skipBlanks(json, i + 1);
    const size_t end = valueEnd(json, i);
    if (end == std::string_view::npos) return;
    if (visit(name, MemberSpan{i, end})) return;
    i = skipBlanks(json, end);
    if (i >= json.size() || json[i] != ',') return;
    ++i;
  }
}

std::optional<MemberSpan> findMember(std::string_view json, std::string_view key) {
  std::optional<MemberSpan> found;
  forEachMember(json, [&](std::string_view name, MemberSpan span) {
    if (name == key) found = span;
    return found.has_value();
  });
  return found;
}

std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::optional<int64_t> integerOf(std::string_view value) {
  int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

template <typename T, typename V>
bool listed(const std::vector<T>& list, const V& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

EventFacts eventFactsOf(std::string_view json) {
  // The first of each name counts; the pass ends once all are found.
  static constexpr std::string_view kNames[] = {"post_type", "message_type", "group_id", "user_id",
                                                "target_id"};
  constexpr size_t kCount = std::size(kNames);
  std::optional<std::string_view> values[kCount];
  size_t found = 0;
  forEachMember(json, [&](std::string_view name, MemberSpan span) {
    for (size_t k = 0; k < kCount; ++k) {
      if (name != kNames[k]) continue;
      if (!values[k]) {
        values[k] = json.substr(span.valueBegin, span.valueEnd - span.valueBegin);
        ++found;
      }
      break;
    }
    return found == kCount;
  });
  auto integer = [](const std::optional<std::string_view>& value) {
    return value ? integerOf(*value) : std::nullopt;
  };
  EventFacts facts;
  if (values[0]) facts.postType = unquoted(*values[0]);
  if (values[1]) facts.messageType = unquoted(*values[1]);
  facts.groupId = integer(values[2]);
  facts.userId = integer(facts.postType == "message_sent" ? values[4] : values[3]);
  return facts;
}

bool filterTakes(const EventFilter& filter, const EventFacts& facts) {
  const bool own = facts.postType == "message_sent";
  if (own && !filter.includeSelf) return false;
  const std::string_view postType = own ? std::string_view("message") : facts.postType;
  if (!filter.postTypes.empty() && !listed(filter.postTypes, postType)) return false;
  if (facts.messageType && !filter.messageTypes.empty() &&
      !listed(filter.messageTypes, *facts.messageType)) {
    return false;
  }
  if (facts.groupId && ((!filter.groupIds.empty() && !listed(filter.groupIds, *facts.groupId)) ||
                        listed(filter.excludeGroupIds, *facts.groupId))) {
    return false;
  }
  if (facts.userId && ((!filter.userIds.empty() && !listed(filter.userIds, *facts.userId)) ||
                       listed(filter.excludeUserIds, *facts.userId))) {
    return false;
  }
  return true;
}

const EventFilter& OneBotSession::eventFilter() const {
  static const EventFilter kEverything;
  return kEverything;
}

std::optional<std::string_view> topLevelMember(std::string_view json, std::string_view key) {
  const std::optional<MemberSpan> span = findMember(json, key);
  if (!span) return std::nullopt;
  return json.substr(span->valueBegin, span->valueEnd - span->valueBegin);
}

std::string withStringMessage(std::string_view arrayEvent) {
  const std::optional<MemberSpan> message = findMember(arrayEvent, "message");
  const std::optional<std::string_view> raw = topLevelMember(arrayEvent, "raw_message");
  if (!message || !raw) return std::string(arrayEvent);
  std::string out;
  out.reserve(arrayEvent.size());
  out.append(arrayEvent.substr(0, message->valueBegin));
  out.append(*raw);
  out.append(arrayEvent.substr(message->valueEnd));
  return out;
}

EventForms::EventForms(std::string_view local, MessageFormat format)
    : given_(local), givenFormat_(format) {}

std::string_view EventForms::local(MessageFormat format) {
  if (format == givenFormat_) return given_;
  // Only the string form can be made from the other; an array is asked of the intake.
  if (format == MessageFormat::kArray) return given_;
  Form& wanted = form(format);
  if (!wanted.local) wanted.local = withStringMessage(given_);
  return *wanted.local;
}

const std::string& EventForms::utf8(MessageFormat format) {
  // A session that wants an array the intake did not write takes the given form.
  if (format == MessageFormat::kArray) format = givenFormat_;
  Form& wanted = form(format);
  if (!wanted.utf8) wanted.utf8 = localToUtf8Plain(local(format));
  return *wanted.utf8;
}

void OneBotHub::add(std::shared_ptr<OneBotSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<Sessions>(*sessions_);
  next->push_back(std::move(session));
  sessions_ = std::move(next);
}

void OneBotHub::remove(const OneBotSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<Sessions>(*sessions_);
  std::erase_if(*next, [&](const auto& s) { return s.get() == session; });
  sessions_ = std::move(next);
}

std::shared_ptr<const OneBotHub::Sessions> OneBotHub::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

bool OneBotHub::wants(MessageFormat format) const {
  const std::shared_ptr<const Sessions> sessions = snapshot();
  return std::any_of(sessions->begin(), sessions->end(), [&](const auto& s) {
    return s->takesEvents() && s->messageFormat() == format;
  });
}

void OneBotHub::holdWakeUps() { holder_.store(std::this_thread::get_id()); }

void OneBotHub::releaseWakeUps() {
  // Only this thread set itself as holder, so only it can find its own id here.
  if (holder_.load() != std::this_thread::get_id()) return;
  holder_.store(std::thread::id());
  for (const auto& session : *snapshot()) {
    if (session->takesEvents()) session->wakeHeld();
  }
}

void OneBotHub::publishEvent(std::string_view local, MessageFormat format) {
  publish(local, format, false);
}

void OneBotHub::publishOwnMessage(std::string_view local, MessageFormat format) {
  publish(local, format, true);
}

void OneBotHub::publish(std::string_view local, MessageFormat format, bool own) {
  EventForms forms(local, format);
  std::optional<EventFacts> facts;  // read for the first session that needs them
  const bool held = holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  for (const auto& session : *snapshot()) {
    if (!session->takesEvents()) continue;
    const EventFilter& filter = session->eventFilter();
    if (own && !filter.includeSelf) continue;
    if (filter.restricts()) {
      if (!facts) facts = eventFactsOf(local);
      if (!filterTakes(filter, *facts)) continue;
    }
    if (held) {
      session->deliverHeldEvent(forms);
    } else {
      session->deliverEvent(forms);
    }
  }
}

void OneBotHub::publishHeartbeat(std::string_view heartbeat) {
  for (const auto& session : *snapshot()) {
    if (session->takesEvents() && session->eventFilter().takesMetaEvents() &&
        session->connected()) {
      session->deliverHeartbeat(heartbeat);
    }
  }
}

bool OneBotHub::anyEventTakerConnected() const {
  for (const auto& session : *snapshot()) {
    if (session->takesEvents() && session->connected()) return true;
  }
  return false;
}

std::vector<SessionReport> OneBotHub::report() const {
  std::vector<SessionReport> reports;
  for (const auto& session : *snapshot()) {
    const EventCounters& counters = session->eventCounters();
    reports.push_back({session->name(), session->takesEvents(), session->linkUp(),
                       counters.forwarded.load(std::memory_order_relaxed),
                       counters.kept.load(std::memory_order_relaxed),
                       counters.dropped.load(std::memory_order_relaxed)});
  }
  return reports;
}

size_t OneBotHub::size() const { return snapshot()->size(); }

}  // namespace bridge
