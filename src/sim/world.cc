#include "sim/world.h"

#include <algorithm>

#include "sim/media.h"

namespace bridge::sim {
namespace {

constexpr std::string_view kUidAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

int rank(int flag) {
  switch (flag) {
    case kOwner:
      return 2;
    case kAdmin:
      return 1;
    default:
      return 0;
  }
}

// JSON forms. Every member is written; a missing member reads as its default, so a hand-written
// world file may leave out what it does not care about.
template <typename T>
void readInto(const Json& json, const char* name, T& value) {
  if (auto found = json.find(name); found != json.end() && !found->is_null()) {
    found->get_to(value);
  }
}

}  // namespace

void to_json(Json& json, const Person& p) {
  json = {{"uin", p.uin}, {"uid", p.uid},     {"nick", p.nick},
          {"sex", p.sex}, {"level", p.level}, {"signature", p.signature}};
}
void from_json(const Json& json, Person& p) {
  readInto(json, "uin", p.uin);
  readInto(json, "uid", p.uid);
  readInto(json, "nick", p.nick);
  readInto(json, "sex", p.sex);
  readInto(json, "level", p.level);
  readInto(json, "signature", p.signature);
  if (p.uid.empty()) p.uid = uidFor(p.uin);
}

void to_json(Json& json, const Member& m) {
  json = {{"uin", m.uin},
          {"card", m.card},
          {"flag", m.flag},
          {"level", m.level},
          {"creditLevel", m.creditLevel},
          {"joinTime", m.joinTime},
          {"lastSpeakTime", m.lastSpeakTime},
          {"bannedUntil", m.bannedUntil}};
}
void from_json(const Json& json, Member& m) {
  readInto(json, "uin", m.uin);
  readInto(json, "card", m.card);
  readInto(json, "flag", m.flag);
  readInto(json, "level", m.level);
  readInto(json, "creditLevel", m.creditLevel);
  readInto(json, "joinTime", m.joinTime);
  readInto(json, "lastSpeakTime", m.lastSpeakTime);
  readInto(json, "bannedUntil", m.bannedUntil);
}

void to_json(Json& json, const Group& g) {
  json = {{"code", g.code},
          {"name", g.name},
          {"createTime", g.createTime},
          {"capacity", g.capacity},
          {"members", g.members}};
}
void from_json(const Json& json, Group& g) {
  readInto(json, "code", g.code);
  readInto(json, "name", g.name);
  readInto(json, "createTime", g.createTime);
  readInto(json, "capacity", g.capacity);
  readInto(json, "members", g.members);
}

void to_json(Json& json, const Mention& m) {
  json = {{"uin", m.uin}, {"nick", m.nick}, {"uid", m.uid}};
}
void from_json(const Json& json, Mention& m) {
  readInto(json, "uin", m.uin);
  readInto(json, "nick", m.nick);
  readInto(json, "uid", m.uid);
}

void to_json(Json& json, const ImageRef& i) {
  json = {{"fileId", i.fileId},
          {"md5", i.md5},
          {"size", i.size},
          {"width", i.width},
          {"height", i.height}};
}
void from_json(const Json& json, ImageRef& i) {
  readInto(json, "fileId", i.fileId);
  readInto(json, "md5", i.md5);
  readInto(json, "size", i.size);
  readInto(json, "width", i.width);
  readInto(json, "height", i.height);
}

void to_json(Json& json, const VoiceRef& v) {
  json = {{"md5", v.md5}, {"size", v.size}, {"token", v.token}};
}
void from_json(const Json& json, VoiceRef& v) {
  readInto(json, "md5", v.md5);
  readInto(json, "size", v.size);
  readInto(json, "token", v.token);
}

void to_json(Json& json, const Quote& q) {
  json = {{"seq", q.seq},
          {"time", q.time},
          {"uid", q.uid},
          {"senderUin", q.senderUin},
          {"senderName", q.senderName},
          {"text", q.text}};
}
void from_json(const Json& json, Quote& q) {
  readInto(json, "seq", q.seq);
  readInto(json, "time", q.time);
  readInto(json, "uid", q.uid);
  readInto(json, "senderUin", q.senderUin);
  readInto(json, "senderName", q.senderName);
  readInto(json, "text", q.text);
}

void to_json(Json& json, const ChatEntry& e) {
  json = {{"kind", e.kind == ChatEntry::kSystem ? "system" : "message"},
          {"seq", e.seq},
          {"random", e.random},
          {"time", e.time},
          {"uid", e.uid},
          {"senderUin", e.senderUin},
          {"senderName", e.senderName},
          {"subMsgType", e.subMsgType},
          {"content", e.content},
          {"mentions", e.mentions},
          {"images", e.images},
          {"recalled", e.recalled},
          {"systemKind", e.systemKind}};
  json["voice"] = e.voice ? Json(*e.voice) : Json();
  json["quote"] = e.quote ? Json(*e.quote) : Json();
}
void from_json(const Json& json, ChatEntry& e) {
  std::string kind;
  readInto(json, "kind", kind);
  e.kind = kind == "system" ? ChatEntry::kSystem : ChatEntry::kMessage;
  readInto(json, "seq", e.seq);
  readInto(json, "random", e.random);
  readInto(json, "time", e.time);
  readInto(json, "uid", e.uid);
  readInto(json, "senderUin", e.senderUin);
  readInto(json, "senderName", e.senderName);
  readInto(json, "subMsgType", e.subMsgType);
  readInto(json, "content", e.content);
  readInto(json, "mentions", e.mentions);
  readInto(json, "images", e.images);
  readInto(json, "recalled", e.recalled);
  readInto(json, "systemKind", e.systemKind);
  if (auto v = json.find("voice"); v != json.end() && v->is_object()) e.voice = v->get<VoiceRef>();
  if (auto q = json.find("quote"); q != json.end() && q->is_object()) e.quote = q->get<Quote>();
}

void to_json(Json& json, const Chat& c) {
  json = {{"kind", static_cast<int>(c.kind)},
          {"group", c.group},
          {"peer", c.peer},
          {"nextSeq", c.nextSeq},
          {"entries", c.entries}};
}
void from_json(const Json& json, Chat& c) {
  int kind = 0;
  readInto(json, "kind", kind);
  c.kind = static_cast<ChatKind>(std::clamp(kind, 0, 2));
  readInto(json, "group", c.group);
  readInto(json, "peer", c.peer);
  readInto(json, "nextSeq", c.nextSeq);
  readInto(json, "entries", c.entries);
}

void to_json(Json& json, const FriendRequest& r) {
  json = {{"uin", r.uin}, {"comment", r.comment}, {"source", r.source}, {"time", r.time}};
}
void from_json(const Json& json, FriendRequest& r) {
  readInto(json, "uin", r.uin);
  readInto(json, "comment", r.comment);
  readInto(json, "source", r.source);
  readInto(json, "time", r.time);
}

void to_json(Json& json, const GroupRequest& r) {
  json = {{"msgSeq", r.msgSeq},
          {"msgType", r.msgType},
          {"groupCode", r.groupCode},
          {"groupName", r.groupName},
          {"requesterUin", r.requesterUin},
          {"invitorUin", r.invitorUin},
          {"comment", r.comment},
          {"time", r.time}};
}
void from_json(const Json& json, GroupRequest& r) {
  readInto(json, "msgSeq", r.msgSeq);
  readInto(json, "msgType", r.msgType);
  readInto(json, "groupCode", r.groupCode);
  readInto(json, "groupName", r.groupName);
  readInto(json, "requesterUin", r.requesterUin);
  readInto(json, "invitorUin", r.invitorUin);
  readInto(json, "comment", r.comment);
  readInto(json, "time", r.time);
}

void to_json(Json& json, const UploadedFile& f) {
  json = {{"fileId", f.fileId},
          {"md5", f.md5},
          {"size", f.size},
          {"width", f.width},
          {"height", f.height},
          {"voice", f.voice},
          {"token", f.token},
          {"contentType", f.contentType},
          {"bytesBase64", base64Encode(f.bytes)},
          {"sourceUrl", f.sourceUrl}};
}
void from_json(const Json& json, UploadedFile& f) {
  readInto(json, "fileId", f.fileId);
  readInto(json, "md5", f.md5);
  readInto(json, "size", f.size);
  readInto(json, "width", f.width);
  readInto(json, "height", f.height);
  readInto(json, "voice", f.voice);
  readInto(json, "token", f.token);
  readInto(json, "contentType", f.contentType);
  std::string bytes;
  readInto(json, "bytesBase64", bytes);
  f.bytes = base64Decode(bytes).value_or("");
  readInto(json, "sourceUrl", f.sourceUrl);
}

std::string groupChatKey(int64_t group) { return "group:" + std::to_string(group); }
std::string friendChatKey(int64_t uin) { return "friend:" + std::to_string(uin); }
std::string temporaryChatKey(int64_t group, int64_t uin) {
  return "temp:" + std::to_string(group) + ":" + std::to_string(uin);
}

std::optional<Chat> chatOfKey(std::string_view key) {
  auto number = [](std::string_view text, int64_t* value) {
    if (text.empty() || text.size() > 19) return false;
    int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    *value = n;
    return n > 0;
  };
  Chat chat;
  if (key.rfind("group:", 0) == 0 && number(key.substr(6), &chat.group)) {
    chat.kind = ChatKind::kGroup;
    return chat;
  }
  if (key.rfind("friend:", 0) == 0 && number(key.substr(7), &chat.peer)) {
    chat.kind = ChatKind::kFriend;
    return chat;
  }
  if (key.rfind("temp:", 0) == 0) {
    const std::string_view rest = key.substr(5);
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && number(rest.substr(0, colon), &chat.group) &&
        number(rest.substr(colon + 1), &chat.peer)) {
      chat.kind = ChatKind::kTemporary;
      return chat;
    }
  }
  return std::nullopt;
}

std::string uidFor(int64_t uin) {
  std::string uid = "u_";
  uint64_t state = static_cast<uint64_t>(uin);
  for (int i = 0; i < 22; ++i) {
    state = mix(state + static_cast<uint64_t>(i));
    uid += kUidAlphabet[state % 62];  // letters and digits only
  }
  return uid;
}

uint64_t messageUidFor(int64_t seq, int64_t random) {
  return (uint64_t{0x01000000} << 32) | (static_cast<uint64_t>(random) & 0xffffffffULL);
}

World World::defaultWorld(int64_t now) {
  World world;
  world.bot = Person{3000000001, uidFor(3000000001), "测试机器人", 255, 40, "I am a bot"};
  world.people[world.bot.uin] = world.bot;
  const struct {
    int64_t uin;
    const char* nick;
    int sex;
  } people[] = {{20000001, "群主老王", 1},  {20000002, "小明", 1},   {20000003, "Alice", 2},
                {20000004, "李雷", 1},      {20000005, "韩梅梅", 2}, {20000006, "Bob 🐱", 1},
                {20000007, "管理员小红", 2}};
  for (const auto& p : people) {
    world.people[p.uin] = Person{p.uin, uidFor(p.uin), p.nick, p.sex, 10, ""};
  }
  const int64_t day = 24 * 3600;
  auto member = [&](int64_t uin, int flag, std::string card, int level) {
    return Member{uin, std::move(card), flag, level, 1, now - 200 * day, now - day, 0};
  };
  world.groups.push_back(
      Group{100100101,
            "机器人测试群",
            now - 400 * day,
            500,
            {member(20000001, kOwner, "老王", 60), member(world.bot.uin, kAdmin, "", 40),
             member(20000007, kAdmin, "小红 | 管理", 30), member(20000002, kMember, "明明", 12),
             member(20000003, kMember, "", 20), member(20000004, kMember, "", 5),
             member(20000005, kMember, "梅梅", 8), member(20000006, kMember, "", 3)}});
  world.groups.push_back(
      Group{100100102,
            "闲聊群",
            now - 100 * day,
            200,
            {member(20000003, kOwner, "", 20), member(world.bot.uin, kMember, "", 40),
             member(20000002, kMember, "", 12), member(20000006, kMember, "", 3)}});
  world.groups.push_back(
      Group{100100103,
            "Bot Dev",
            now - 30 * day,
            200,
            {member(world.bot.uin, kOwner, "", 40), member(20000004, kAdmin, "", 5),
             member(20000005, kMember, "", 8)}});
  world.friends = {20000002, 20000003, 20000006};
  return world;
}

Json World::toJson() const {
  Json people_ = Json::array();
  for (const auto& [uin, person] : people) people_.push_back(person);
  Json chats_ = Json::object();
  for (const auto& [key, c] : chats) chats_[key] = c;
  return Json{{"bot", bot},
              {"people", people_},
              {"groups", groups},
              {"friends", friends},
              {"chats", chats_},
              {"friendRequests", friendRequests},
              {"groupRequests", groupRequests},
              {"files", files},
              {"pageSizes",
               {{"groups", pageSizes.groups},
                {"members", pageSizes.members},
                {"friends", pageSizes.friends}}},
              {"nextFileId", nextFileId},
              {"nextRequestSeq", nextRequestSeq}};
}

std::optional<World> World::fromJson(const Json& json, std::string* error) {
  if (!json.is_object() || !json.contains("bot")) {
    if (error) *error = "a world is a JSON object with a \"bot\"";
    return std::nullopt;
  }
  try {
    World world;
    readInto(json, "bot", world.bot);
    if (world.bot.uin <= 0) {
      if (error) *error = "the bot needs a QQ number (\"bot\": {\"uin\": N})";
      return std::nullopt;
    }
    std::vector<Person> people;
    readInto(json, "people", people);
    for (Person& person : people) world.people[person.uin] = std::move(person);
    world.people[world.bot.uin] = world.bot;
    readInto(json, "groups", world.groups);
    readInto(json, "friends", world.friends);
    std::map<std::string, Chat> chats;
    readInto(json, "chats", chats);
    world.chats = std::move(chats);
    readInto(json, "friendRequests", world.friendRequests);
    readInto(json, "groupRequests", world.groupRequests);
    readInto(json, "files", world.files);
    if (auto sizes = json.find("pageSizes"); sizes != json.end() && sizes->is_object()) {
      readInto(*sizes, "groups", world.pageSizes.groups);
      readInto(*sizes, "members", world.pageSizes.members);
      readInto(*sizes, "friends", world.pageSizes.friends);
    }
    world.pageSizes.groups = std::max(1, world.pageSizes.groups);
    world.pageSizes.members = std::max(1, world.pageSizes.members);
    world.pageSizes.friends = std::max(1, world.pageSizes.friends);
    readInto(json, "nextFileId", world.nextFileId);
    readInto(json, "nextRequestSeq", world.nextRequestSeq);
    // Members and friends named only by number still get a person.
    for (const Group& group : world.groups) {
      for (const Member& member : group.members) world.ensurePerson(member.uin, "");
    }
    for (int64_t uin : world.friends) world.ensurePerson(uin, "");
    return world;
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

Group* World::findGroup(int64_t code) {
  for (Group& group : groups) {
    if (group.code == code) return &group;
  }
  return nullptr;
}

const Group* World::findGroup(int64_t code) const {
  return const_cast<World*>(this)->findGroup(code);
}

Member* World::findMember(int64_t group, int64_t uin) {
  Group* found = findGroup(group);
  if (found == nullptr) return nullptr;
  for (Member& member : found->members) {
    if (member.uin == uin) return &member;
  }
  return nullptr;
}

const Person* World::findPerson(int64_t uin) const {
  auto found = people.find(uin);
  return found == people.end() ? nullptr : &found->second;
}

const Person* World::findPersonByUid(std::string_view uid) const {
  for (const auto& [uin, person] : people) {
    if (person.uid == uid) return &person;
  }
  return nullptr;
}

const UploadedFile* World::findFile(int64_t fileId) const {
  for (const UploadedFile& file : files) {
    if (file.fileId == fileId) return &file;
  }
  return nullptr;
}

const UploadedFile* World::findFileByMd5(std::string_view md5) const {
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    if (file->md5 == md5) return &*file;
  }
  return nullptr;
}

bool World::isFriend(int64_t uin) const {
  return std::find(friends.begin(), friends.end(), uin) != friends.end();
}

const Person& World::ensurePerson(int64_t uin, std::string_view nick) {
  auto [it, added] = people.try_emplace(uin);
  if (added) {
    it->second.uin = uin;
    it->second.uid = uidFor(uin);
    it->second.nick = nick.empty() ? std::to_string(uin) : std::string(nick);
  }
  return it->second;
}

std::string World::displayName(int64_t group, int64_t uin) const {
  if (const Group* g = findGroup(group)) {
    for (const Member& member : g->members) {
      if (member.uin == uin && !member.card.empty()) return member.card;
    }
  }
  if (const Person* person = findPerson(uin); person != nullptr && !person->nick.empty()) {
    return person->nick;
  }
  return std::to_string(uin);
}

Chat& World::chat(const std::string& key) {
  auto [it, added] = chats.try_emplace(key);
  if (added) {
    Chat& c = it->second;
    c = chatOfKey(key).value_or(Chat{});
    // Groups have long histories in QQ; a new chat does not start at 1.
    c.nextSeq = c.kind == ChatKind::kGroup ? 1000 + (mix(c.group) % 9000) : 1;
  }
  return it->second;
}

ChatEntry& World::append(const std::string& key, ChatEntry entry, int64_t now) {
  Chat& c = chat(key);
  if (entry.seq == 0) entry.seq = c.nextSeq++;
  if (entry.random == 0) entry.random = randomValue();
  if (entry.time == 0) entry.time = now;
  if (entry.uid == 0) entry.uid = messageUidFor(entry.seq, entry.random);
  c.entries.push_back(std::move(entry));
  if (c.entries.size() > kHistoryLimit) {
    c.entries.erase(c.entries.begin(),
                    c.entries.begin() + static_cast<long>(c.entries.size() - kHistoryLimit));
  }
  return c.entries.back();
}

ChatEntry& World::appendSystem(const std::string& key, std::string kind, std::string text,
                               int64_t now) {
  ChatEntry entry;
  entry.kind = ChatEntry::kSystem;
  entry.systemKind = std::move(kind);
  entry.content = std::move(text);
  // System lines take no message sequence number of the chat.
  entry.seq = -1;
  entry.random = -1;
  entry.uid = 0;
  Chat& c = chat(key);
  entry.time = now;
  c.entries.push_back(std::move(entry));
  if (c.entries.size() > kHistoryLimit) c.entries.erase(c.entries.begin());
  return c.entries.back();
}

const UploadedFile& World::addFile(UploadedFile file) {
  files.push_back(std::move(file));
  if (files.size() > kFileLimit) files.erase(files.begin());
  return files.back();
}

int World::botFlag(int64_t group) const {
  const Group* g = findGroup(group);
  if (g == nullptr) return -1;
  for (const Member& member : g->members) {
    if (member.uin == bot.uin) return member.flag;
  }
  return -1;
}

bool World::botOutranks(int64_t group, int64_t uin) const {
  const int flag = botFlag(group);
  if (flag < 0 || uin == bot.uin) return false;
  const Group* g = findGroup(group);
  for (const Member& member : g->members) {
    if (member.uin == uin) return rank(flag) > rank(member.flag);
  }
  return false;
}

int64_t World::randomValue() {
  return static_cast<int64_t>((random_() & 0x7fffffffULL) | 0x10000000ULL);
}

}  // namespace bridge::sim
