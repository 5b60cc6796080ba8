// World: what the simulated QQ account sees: the bot account, people, groups with their members
// and roles, friends, every chat's history, pending friend and group requests, and the files
// uploaded to OPQ. Plain data with the look-ups and changes the simulator makes, and its JSON form
// for --world files.
//
// Threads: a World is a value; the simulator guards its one world with a mutex. Nothing here
// does I/O (saving and loading go through text).
#ifndef BRIDGE_SIM_WORLD_H_
#define BRIDGE_SIM_WORLD_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::sim {

using Json = nlohmann::ordered_json;

// Roles as OPQ's MemberFlag gives them.
enum MemberFlag : int { kMember = 0, kOwner = 1, kAdmin = 2 };

struct Person {
  int64_t uin = 0;
  std::string uid;  // "u_…", OPQ's name of the account in member operations
  std::string nick;
  int sex = 255;  // OPQ: 1 male, 2 female, 255 unknown
  int level = 1;
  std::string signature;
};

struct Member {
  int64_t uin = 0;
  std::string card;  // group card; empty: the nick is shown
  int flag = kMember;
  int level = 1;
  int creditLevel = 1;
  int64_t joinTime = 0;
  int64_t lastSpeakTime = 0;
  int64_t bannedUntil = 0;  // Unix seconds; 0 or past: may speak
};

struct Group {
  int64_t code = 0;
  std::string name;
  int64_t createTime = 0;
  int capacity = 500;
  std::vector<Member> members;
};

struct Mention {
  int64_t uin = 0;  // 0: everyone
  std::string nick;
  std::string uid;
};

struct ImageRef {
  int64_t fileId = 0;
  std::string md5;  // Base64 of the MD5, as OPQ gives it
  int64_t size = 0;
  int width = 0;
  int height = 0;
};

struct VoiceRef {
  std::string md5;
  int64_t size = 0;
  std::string token;
};

// The message a reply quotes, as far as the chat knew it.
struct Quote {
  int64_t seq = 0;
  int64_t time = 0;
  uint64_t uid = 0;
  int64_t senderUin = 0;
  std::string senderName;
  std::string text;  // a short excerpt; empty when the quoted message is unknown
};

// One line of a chat: a message, or a system line ("X 被禁言 10 分钟").
struct ChatEntry {
  enum Kind : int { kMessage = 0, kSystem = 1 };
  Kind kind = kMessage;
  int64_t seq = 0;
  int64_t random = 0;
  int64_t time = 0;
  uint64_t uid = 0;
  int64_t senderUin = 0;
  std::string senderName;  // card or nick at the time
  int subMsgType = 0;      // 0 text and media, 12 XML, 51 JSON
  std::string content;     // "@Nick" and "[表情N]" inside, as QQ has them
  std::vector<Mention> mentions;
  std::vector<ImageRef> images;
  std::optional<VoiceRef> voice;
  std::optional<Quote> quote;
  bool recalled = false;
  std::string systemKind;  // kSystem: "ban", "unban", "kick", "join", "leave", "recall", ...
};

enum class ChatKind : int { kGroup = 0, kFriend = 1, kTemporary = 2 };

struct Chat {
  ChatKind kind = ChatKind::kGroup;
  int64_t group = 0;  // kGroup, kTemporary: the group
  int64_t peer = 0;   // kFriend, kTemporary: the other person
  int64_t nextSeq = 1;
  std::vector<ChatEntry> entries;  // oldest first, at most World::kHistoryLimit
};

struct FriendRequest {
  int64_t uin = 0;
  std::string comment;
  std::string source;
  int64_t time = 0;
};

struct GroupRequest {
  int64_t msgSeq = 0;
  int msgType = 1;  // 1 someone asks to join, 2 the bot is invited
  int64_t groupCode = 0;
  std::string groupName;
  int64_t requesterUin = 0;  // who asks to join (1), or the bot (2)
  int64_t invitorUin = 0;    // who invited (2)
  std::string comment;
  int64_t time = 0;
};

struct UploadedFile {
  int64_t fileId = 0;
  std::string md5;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  bool voice = false;
  std::string token;        // voices
  std::string contentType;  // "image/png", ...; empty when the bytes are not known
  std::string bytes;        // may be empty: a URL that was not fetched
  std::string sourceUrl;    // FileUrl uploads
};

// How many entries one page of a paged list answer holds.
struct PageSizes {
  int groups = 50;
  int members = 100;
  int friends = 100;
};

class World {
 public:
  static constexpr size_t kHistoryLimit = 300;  // entries kept per chat
  static constexpr size_t kFileLimit = 200;     // uploaded files kept
  static constexpr int64_t kMaxBanSeconds = 30 * 24 * 3600;

  // The built-in world: a bot that is admin of a test group, member and owner of two more,
  // with friends.
  static World defaultWorld(int64_t now);

  // JSON form: every field above, files with their bytes in Base64. fromJson gives nullopt and
  // sets *error for a text that is not a world.
  Json toJson() const;
  static std::optional<World> fromJson(const Json& json, std::string* error);

  // The account everything happens to.
  Person bot;
  std::map<int64_t, Person> people;  // everyone the account knows, the bot too
  std::vector<Group> groups;
  std::vector<int64_t> friends;  // QQ numbers, in the order added
  std::map<std::string, Chat> chats;
  std::vector<FriendRequest> friendRequests;
  std::vector<GroupRequest> groupRequests;
  std::vector<UploadedFile> files;  // oldest first
  PageSizes pageSizes;
  int64_t nextFileId = 3000000001;
  int64_t nextRequestSeq = 1700000000001;

  // Look-ups; nullptr when absent.
  Group* findGroup(int64_t code);
  const Group* findGroup(int64_t code) const;
  Member* findMember(int64_t group, int64_t uin);
  const Person* findPerson(int64_t uin) const;
  const Person* findPersonByUid(std::string_view uid) const;
  const UploadedFile* findFile(int64_t fileId) const;
  const UploadedFile* findFileByMd5(std::string_view md5) const;
  bool isFriend(int64_t uin) const;

  // The person for uin, added with `nick` (and a derived Uid) when unknown.
  const Person& ensurePerson(int64_t uin, std::string_view nick);
  // The name QQ shows for uin in a group: the card, else the nick, else the number.
  std::string displayName(int64_t group, int64_t uin) const;
  // The chat, made when missing. Keys: "group:G", "friend:U", "temp:G:U" (a malformed key
  // gives a group chat of group 0).
  Chat& chat(const std::string& key);
  // Appends an entry to the chat at key (seq, random, uid and time filled when 0) and trims the
  // history; returns the stored entry.
  ChatEntry& append(const std::string& key, ChatEntry entry, int64_t now);
  ChatEntry& appendSystem(const std::string& key, std::string kind, std::string text, int64_t now);
  // Stores a file, dropping the oldest beyond kFileLimit; returns the stored file.
  const UploadedFile& addFile(UploadedFile file);

  // The bot's rank in a group (-1 when it is not a member) and whether it outranks uin there.
  int botFlag(int64_t group) const;
  bool botOutranks(int64_t group, int64_t uin) const;

  int64_t randomValue();  // a 32-bit message random

 private:
  std::mt19937_64 random_{std::random_device{}()};
};

// JSON forms of the parts (nlohmann's conventions: found by argument-dependent look-up).
void to_json(Json& json, const Person& p);
void from_json(const Json& json, Person& p);
void to_json(Json& json, const Member& m);
void from_json(const Json& json, Member& m);
void to_json(Json& json, const ChatEntry& e);
void from_json(const Json& json, ChatEntry& e);
void to_json(Json& json, const FriendRequest& r);
void to_json(Json& json, const GroupRequest& r);

// Chat keys.
std::string groupChatKey(int64_t group);
std::string friendChatKey(int64_t uin);
std::string temporaryChatKey(int64_t group, int64_t uin);
// The chat a key names (kind, group, peer; no entries); nullopt for a key of none of the forms.
std::optional<Chat> chatOfKey(std::string_view key);

// The Uid OPQ would give uin: "u_" and 22 letters and digits, the same for the same number.
std::string uidFor(int64_t uin);

// A message uid as QQ makes them: above 2^53, so a reader that goes through double loses it.
uint64_t messageUidFor(int64_t seq, int64_t random);

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_WORLD_H_
