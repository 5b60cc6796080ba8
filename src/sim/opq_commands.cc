#include "sim/opq_commands.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/media.h"
#include "sim/opq_events.h"

namespace bridge::sim {
namespace {

// A number given as a JSON number or a numeric text (0 when absent or neither).
int64_t int64Of(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto found = object.find(name);
  if (found == object.end()) return 0;
  if (found->is_number_integer()) return found->get<int64_t>();
  if (found->is_number_unsigned()) return static_cast<int64_t>(found->get<uint64_t>());
  if (found->is_number_float()) return static_cast<int64_t>(found->get<double>());
  if (found->is_string()) return std::atoll(found->get<std::string>().c_str());
  return 0;
}

uint64_t uint64Of(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto found = object.find(name);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  if (found->is_number_integer()) return static_cast<uint64_t>(found->get<int64_t>());
  if (found->is_string()) return std::strtoull(found->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

std::string textOf(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

bool has(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && !object[name].is_null();
}

// Groups name themselves "Uin" in most calls and "GroupCode" in newer OPQ versions.
int64_t groupOf(const Json& request) {
  const int64_t uin = int64Of(request, "Uin");
  return uin != 0 ? uin : int64Of(request, "GroupCode");
}

std::string durationText(int64_t seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + " 天";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " 小时";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " 分钟";
  return std::to_string(seconds) + " 秒";
}

std::string excerpt(const ChatEntry& entry) {
  std::string text = entry.content;
  if (text.empty() && !entry.images.empty()) text = "[图片]";
  if (text.empty() && entry.voice) text = "[语音]";
  if (text.size() > 120) {
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

// Paging of list answers: an opaque LastBuffer that names where the next page starts.
std::string pageToken(std::string_view list, size_t offset) {
  return "sim:" + std::string(list) + ":" + std::to_string(offset);
}

size_t pageStart(const Json& request, std::string_view list) {
  const std::string token = textOf(request, "LastBuffer");
  const std::string prefix = "sim:" + std::string(list) + ":";
  if (token.rfind(prefix, 0) != 0) return 0;
  return static_cast<size_t>(std::max<long long>(0, std::atoll(token.c_str() + prefix.size())));
}

// --- MessageSvc.PbSendMsg ---------------------------------------------------------------

Json sendMessage(CommandContext& c, const Json& request) {
  World& world = c.world;
  const int64_t toUin = int64Of(request, "ToUin");
  const int toType = static_cast<int>(int64Of(request, "ToType"));
  std::string key;
  int64_t group = 0;
  switch (toType) {
    case 2: {
      group = toUin;
      const Member* bot = world.findMember(group, world.bot.uin);
      if (bot == nullptr)
        return opqFailure(kRetRefused, "the bot is not in group " + std::to_string(group));
      if (bot->bannedUntil > c.now)
        return opqFailure(kRetRefused, "the bot is muted in this group");
      key = groupChatKey(group);
      break;
    }
    case 1:
      if (!world.isFriend(toUin)) {
        return opqFailure(kRetRefused, std::to_string(toUin) + " is not a friend of the bot");
      }
      key = friendChatKey(toUin);
      break;
    case 3: {
      group = int64Of(request, "GroupCode");
      if (world.findMember(group, toUin) == nullptr ||
          world.findMember(group, world.bot.uin) == nullptr) {
        return opqFailure(kRetRefused, "a temporary chat needs GroupCode of a group that has both");
      }
      key = temporaryChatKey(group, toUin);
      break;
    }
    default:
      return opqFailure(kRetBadRequest, "ToType must be 1 (friend), 2 (group) or 3 (temporary)");
  }
  if (toUin == 0) return opqFailure(kRetBadRequest, "ToUin is missing");

  ChatEntry entry;
  entry.senderUin = world.bot.uin;
  entry.senderName = group != 0 ? world.displayName(group, world.bot.uin) : world.bot.nick;
  entry.content = textOf(request, "Content");
  entry.subMsgType = static_cast<int>(int64Of(request, "SubMsgType"));
  if (auto ats = request.find("AtUinLists"); ats != request.end() && ats->is_array()) {
    for (const Json& at : *ats) {
      Mention mention;
      mention.uin = int64Of(at, "Uin");
      mention.nick = textOf(at, "Nick");
      if (mention.uin == 0) {
        if (mention.nick.empty()) mention.nick = "全体成员";
      } else if (const Person* person = world.findPerson(mention.uin)) {
        mention.uid = person->uid;
      }
      entry.mentions.push_back(std::move(mention));
    }
  }
  if (auto images = request.find("Images"); images != request.end() && images->is_array()) {
    for (const Json& image : *images) {
      ImageRef ref{int64Of(image, "FileId"), textOf(image, "FileMd5"), int64Of(image, "FileSize"),
                   static_cast<int>(int64Of(image, "Width")),
                   static_cast<int>(int64Of(image, "Height"))};
      const UploadedFile* file = world.findFile(ref.fileId);
      if (file == nullptr && !ref.md5.empty()) file = world.findFileByMd5(ref.md5);
      if (file != nullptr) {
        ref.fileId = file->fileId;
        if (ref.md5.empty()) ref.md5 = file->md5;
        if (ref.size == 0) ref.size = file->size;
        if (ref.width == 0) ref.width = file->width;
        if (ref.height == 0) ref.height = file->height;
      }
      entry.images.push_back(std::move(ref));
    }
  }
  if (has(request, "Voice")) {
    const Json& voice = request["Voice"];
    entry.voice =
        VoiceRef{textOf(voice, "FileMd5"), int64Of(voice, "FileSize"), textOf(voice, "FileToken")};
  }
  Chat& chat = world.chat(key);
  if (has(request, "ReplyTo")) {
    const Json& replyTo = request["ReplyTo"];
    Quote quote{int64Of(replyTo, "MsgSeq"),
                int64Of(replyTo, "MsgTime"),
                uint64Of(replyTo, "MsgUid"),
                0,
                "",
                ""};
    for (const ChatEntry& earlier : chat.entries) {
      if (earlier.kind == ChatEntry::kMessage && earlier.seq == quote.seq) {
        quote.senderUin = earlier.senderUin;
        quote.senderName = earlier.senderName;
        quote.text = earlier.recalled ? "[已撤回]" : excerpt(earlier);
      }
    }
    entry.quote = std::move(quote);
  }
  const bool blank =
      entry.content.find_first_not_of(" \r\n\t") == std::string::npos && entry.mentions.empty();
  if (blank && entry.images.empty() && !entry.voice && !entry.quote) {
    return opqFailure(kRetBadRequest, "the message is empty");
  }
  const ChatEntry& stored = world.append(key, std::move(entry), c.now);
  if (Member* bot = group != 0 ? world.findMember(group, world.bot.uin) : nullptr) {
    bot->lastSpeakTime = c.now;
  }
  c.changed = true;
  c.events.push_back(messageEvent(world, world.chat(key), stored, c.fileBase));
  return opqReply({{"MsgSeq", stored.seq}, {"MsgTime", stored.time}});
}

// --- PicUp.DataUp -------------------------------------------------------------------------

Json upload(CommandContext& c, const Json& request) {
  const int commandId = static_cast<int>(int64Of(request, "CommandId"));
  if (commandId != 1 && commandId != 2 && commandId != 26 && commandId != 29) {
    return opqFailure(kRetBadRequest, "CommandId must be 1 or 2 (image) or 26 or 29 (voice), not " +
                                          std::to_string(commandId));
  }
  if (!c.upload.error.empty()) return opqFailure(kRetRefused, c.upload.error);
  UploadedFile file;
  file.voice = commandId == 26 || commandId == 29;
  file.sourceUrl = c.upload.url;
  if (c.upload.bytes) {
    file.bytes = *c.upload.bytes;
    file.md5 = md5Base64(file.bytes);
    file.size = static_cast<int64_t>(file.bytes.size());
    if (auto picture = pictureInfo(file.bytes)) {
      file.contentType = picture->contentType;
      file.width = picture->width;
      file.height = picture->height;
    } else if (file.voice) {
      file.contentType = "application/octet-stream";
    }
  } else {
    file.md5 = md5Base64(c.upload.url);  // not fetched: named after its URL
  }
  if (!file.voice && c.upload.bytes && file.contentType.empty()) {
    return opqFailure(kRetRefused, "the uploaded bytes are no picture");
  }
  file.fileId = c.world.nextFileId++;
  if (file.voice) file.token = "sim-voice-" + std::to_string(file.fileId);
  const UploadedFile& stored = c.world.addFile(std::move(file));
  c.changed = true;
  if (stored.voice) {
    return opqReply(
        {{"FileMd5", stored.md5}, {"FileSize", stored.size}, {"FileToken", stored.token}});
  }
  return opqReply({{"FileId", stored.fileId}, {"FileMd5", stored.md5}, {"FileSize", stored.size}});
}

// --- lists and look-ups -------------------------------------------------------------------

Json groupList(CommandContext& c, const Json& request) {
  const World& world = c.world;
  std::vector<const Group*> joined;
  for (const Group& group : world.groups) {
    if (world.botFlag(group.code) >= 0) joined.push_back(&group);
  }
  const size_t start = std::min(pageStart(request, "groups"), joined.size());
  const size_t end = std::min(joined.size(), start + static_cast<size_t>(world.pageSizes.groups));
  Json list = Json::array();
  for (size_t i = start; i < end; ++i) {
    const Group& g = *joined[i];
    list.push_back({{"CreateTime", g.createTime},
                    {"GroupCnt", g.capacity},
                    {"GroupCode", g.code},
                    {"GroupName", g.name},
                    {"MemberCnt", static_cast<int>(g.members.size())}});
  }
  return opqReply({{"GroupLists", std::move(list)},
                   {"LastBuffer", end < joined.size() ? pageToken("groups", end) : ""}});
}

Json memberList(CommandContext& c, const Json& request) {
  const World& world = c.world;
  const int64_t code = groupOf(request);
  const Group* group = world.findGroup(code);
  if (group == nullptr || world.botFlag(code) < 0) {
    return opqFailure(kRetRefused, "the bot is not in group " + std::to_string(code));
  }
  const std::string list = "members-" + std::to_string(code);
  const size_t start = std::min(pageStart(request, list), group->members.size());
  const size_t end =
      std::min(group->members.size(), start + static_cast<size_t>(world.pageSizes.members));
  Json members = Json::array();
  for (size_t i = start; i < end; ++i) {
    const Member& m = group->members[i];
    const Person* person = world.findPerson(m.uin);
    // The current API's member entry: no GroupCard, SpecialTitle or Sex (the old API's). A
    // member's card shows in the GroupInfo of their group messages only.
    members.push_back({{"CreditLevel", m.creditLevel},
                       {"JoinTime", m.joinTime},
                       {"LastSpeakTime", m.lastSpeakTime},
                       {"Level", m.level},
                       {"MemberFlag", m.flag},
                       {"Nick", person ? person->nick : std::to_string(m.uin)},
                       {"Uid", person ? person->uid : uidFor(m.uin)},
                       {"Uin", m.uin}});
  }
  return opqReply({{"MemberLists", std::move(members)},
                   {"LastBuffer", end < group->members.size() ? pageToken(list, end) : ""}});
}

Json friendList(CommandContext& c, const Json& request) {
  const World& world = c.world;
  std::vector<int64_t> sorted = world.friends;
  std::sort(sorted.begin(), sorted.end());
  const int64_t lastUin = int64Of(request, "LastUin");
  auto start = std::upper_bound(sorted.begin(), sorted.end(), lastUin);
  if (lastUin == 0) start = sorted.begin();
  Json list = Json::array();
  int64_t last = 0;
  auto it = start;
  for (; it != sorted.end() && static_cast<int>(list.size()) < world.pageSizes.friends; ++it) {
    const Person* p = world.findPerson(*it);
    list.push_back({{"Head", "http://127.0.0.1/sim/avatar/" + std::to_string(*it)},
                    {"Nick", p ? p->nick : std::to_string(*it)},
                    {"Sex", p ? p->sex : 255},
                    {"Signature", p ? p->signature : ""},
                    {"TagId", 0},
                    {"Uid", p ? p->uid : uidFor(*it)},
                    {"Uin", *it}});
    last = *it;
  }
  const bool more = it != sorted.end();
  return opqReply({{"FriendLists", std::move(list)},
                   {"LastUin", more ? last : 0},
                   {"LastBuffer", more ? pageToken("friends", static_cast<size_t>(last)) : ""},
                   {"TagLists", Json::array({{{"TagId", 0}, {"TagName", "我的好友"}}})}});
}

Json personEntry(const World& world, const Person& p) {
  return {{"Uin", p.uin},
          {"Uid", p.uid},
          {"Nick", p.nick},
          {"Head", "http://127.0.0.1/sim/avatar/" + std::to_string(p.uin)},
          {"Signature", p.signature},
          {"Sex", p.sex},
          {"Level", p.level},
          {"Mark", ""}};
}

// OPQ answers with an array of one, and a list for {"Uids": [...]}.
Json queryUinByUid(CommandContext& c, const Json& request) {
  std::vector<std::string> uids;
  if (auto many = request.find("Uids"); many != request.end() && many->is_array()) {
    for (const Json& uid : *many) {
      if (uid.is_string()) uids.push_back(uid.get<std::string>());
    }
  } else {
    uids.push_back(textOf(request, "Uid"));
  }
  Json found = Json::array();
  for (const std::string& uid : uids) {
    const Person* person = c.world.findPersonByUid(uid);
    if (person == nullptr) return opqFailure(kRetRefused, "no account has Uid \"" + uid + "\"");
    found.push_back(personEntry(c.world, *person));
  }
  return opqReply(std::move(found));
}

// --- group operations ---------------------------------------------------------------------

constexpr int kOpBan = 4691;
constexpr int kOpKick = 2208;
constexpr int kOpCard = 2300;
constexpr int kOpLeave = 4247;

Json groupOp(CommandContext& c, const Json& request) {
  World& world = c.world;
  const int opCode = static_cast<int>(int64Of(request, "OpCode"));
  const int64_t code = groupOf(request);
  Group* group = world.findGroup(code);
  if (group == nullptr || world.botFlag(code) < 0) {
    return opqFailure(kRetRefused, "the bot is not in group " + std::to_string(code));
  }
  const std::string key = groupChatKey(code);
  const std::string botName = world.displayName(code, world.bot.uin);
  if (opCode == kOpLeave) {
    if (world.botFlag(code) == kOwner) {
      return opqFailure(kRetRefused, "the owner cannot leave the group");
    }
    world.appendSystem(key, "leave", botName + " 退出了群聊", c.now);
    world.groups.erase(world.groups.begin() + (group - world.groups.data()));
    c.changed = true;
    return opqReply(Json::object());
  }
  if (opCode != kOpBan && opCode != kOpKick && opCode != kOpCard) {
    return opqFailure(kRetBadRequest, "unknown OpCode " + std::to_string(opCode));
  }
  const std::string uid = textOf(request, "Uid");
  const Person* person = world.findPersonByUid(uid);
  Member* member = person ? world.findMember(code, person->uin) : nullptr;
  if (member == nullptr) {
    return opqFailure(kRetRefused,
                      "no member of group " + std::to_string(code) + " has Uid \"" + uid + "\"");
  }
  const int64_t uin = member->uin;
  const std::string name = world.displayName(code, uin);
  if (opCode == kOpCard) {
    if (uin != world.bot.uin && !world.botOutranks(code, uin)) {
      return opqFailure(kRetRefused, "the bot may not change " + name + "'s card");
    }
    member->card = textOf(request, "Nick");
    world.appendSystem(
        key, "card",
        name + " 的群名片被改为「" + (member->card.empty() ? "(无)" : member->card) + "」", c.now);
    c.changed = true;
    return opqReply(Json::object());
  }
  if (!world.botOutranks(code, uin)) {
    return opqFailure(kRetRefused, "the bot has no right over " + name + " in this group");
  }
  if (opCode == kOpBan) {
    const int64_t seconds = int64Of(request, "BanTime");
    if (seconds < 0 || seconds > World::kMaxBanSeconds) {
      return opqFailure(kRetBadRequest, "BanTime must be 0 … 2592000 seconds");
    }
    member->bannedUntil = seconds == 0 ? 0 : c.now + seconds;
    world.appendSystem(key, seconds == 0 ? "unban" : "ban",
                       seconds == 0 ? name + " 被 " + botName + " 解除禁言"
                                    : name + " 被 " + botName + " 禁言 " + durationText(seconds),
                       c.now);
    c.changed = true;
    return opqReply(Json::object());
  }
  // Kick: QQ tells the group that the member is gone.
  const Person leaver = *person;
  group->members.erase(group->members.begin() + (member - group->members.data()));
  world.appendSystem(key, "kick", name + " 被 " + botName + " 移出了群聊", c.now);
  c.events.push_back(groupExitEvent(world, *group, leaver, world.bot.uid, c.now));
  c.changed = true;
  return opqReply(Json::object());
}

Json revokeGroupMessage(CommandContext& c, const Json& request) {
  World& world = c.world;
  const int64_t code = groupOf(request);
  if (world.botFlag(code) < 0) {
    return opqFailure(kRetRefused, "the bot is not in group " + std::to_string(code));
  }
  const int64_t seq = int64Of(request, "MsgSeq");
  const int64_t random = int64Of(request, "MsgRandom");
  Chat& chat = world.chat(groupChatKey(code));
  for (ChatEntry& entry : chat.entries) {
    if (entry.kind != ChatEntry::kMessage || entry.seq != seq) continue;
    if (entry.random != random) {
      return opqFailure(kRetRefused, "MsgRandom " + std::to_string(random) +
                                         " is not that of message " + std::to_string(seq));
    }
    if (entry.recalled) return opqFailure(kRetRefused, "the message is already recalled");
    const bool own = entry.senderUin == world.bot.uin;
    if (!own && !world.botOutranks(code, entry.senderUin)) {
      return opqFailure(kRetRefused, "the bot may not recall " + entry.senderName + "'s message");
    }
    entry.recalled = true;
    const std::string botName = world.displayName(code, world.bot.uin);
    world.appendSystem(
        groupChatKey(code), "recall",
        own ? botName + " 撤回了一条消息" : botName + " 撤回了 " + entry.senderName + " 的一条消息",
        c.now);
    c.changed = true;
    return opqReply(Json::object());
  }
  return opqFailure(kRetRefused,
                    "group " + std::to_string(code) + " has no message " + std::to_string(seq));
}

// --- requests -----------------------------------------------------------------------------

Json answerFriendRequest(CommandContext& c, const Json& request) {
  World& world = c.world;
  const std::string uid = textOf(request, "ReqUid");
  const int opCode = static_cast<int>(int64Of(request, "OpCode"));
  if (opCode != 3 && opCode != 5) return opqFailure(kRetBadRequest, "OpCode must be 3 or 5");
  for (auto it = world.friendRequests.begin(); it != world.friendRequests.end(); ++it) {
    const Person* person = world.findPerson(it->uin);
    if (person == nullptr || person->uid != uid) continue;
    const FriendRequest answered = *it;
    world.friendRequests.erase(it);
    if (opCode == 3) {
      if (!world.isFriend(answered.uin)) world.friends.push_back(answered.uin);
      world.appendSystem(friendChatKey(answered.uin), "friend", "你们已经是好友了", c.now);
      c.events.push_back(friendRequestEvent(world, answered, 3));
    }
    c.changed = true;
    return opqReply(Json::object());
  }
  return opqFailure(kRetRefused, "no pending friend request from Uid \"" + uid + "\"");
}

Json answerGroupRequest(CommandContext& c, const Json& request) {
  World& world = c.world;
  const int64_t msgSeq = int64Of(request, "MsgSeq");
  const int64_t code = int64Of(request, "GroupCode");
  const int opCode = static_cast<int>(int64Of(request, "OpCode"));
  if (opCode < 1 || opCode > 3) return opqFailure(kRetBadRequest, "OpCode must be 1, 2 or 3");
  for (auto it = world.groupRequests.begin(); it != world.groupRequests.end(); ++it) {
    if (it->msgSeq != msgSeq || (code != 0 && it->groupCode != code)) continue;
    if (has(request, "MsgType") && int64Of(request, "MsgType") != it->msgType) {
      return opqFailure(kRetRefused, "MsgType " + std::to_string(int64Of(request, "MsgType")) +
                                         " is not that of request " + std::to_string(msgSeq));
    }
    const GroupRequest answered = *it;
    world.groupRequests.erase(it);
    c.changed = true;
    if (opCode != 1) return opqReply(Json::object());
    const std::string key = groupChatKey(answered.groupCode);
    if (answered.msgType == kNotifyInvitation) {
      if (world.findGroup(answered.groupCode) == nullptr) {
        Group joined{answered.groupCode, answered.groupName, c.now, 200, {}};
        joined.members.push_back(Member{answered.invitorUin, "", kOwner, 10, 1, c.now, c.now, 0});
        joined.members.push_back(Member{world.bot.uin, "", kMember, 1, 1, c.now, 0, 0});
        world.groups.push_back(std::move(joined));
      }
      world.appendSystem(key, "join", world.bot.nick + " 加入了群聊", c.now);
      return opqReply(Json::object());
    }
    Group* group = world.findGroup(answered.groupCode);
    if (group == nullptr) return opqFailure(kRetRefused, "the group is gone");
    if (world.findMember(group->code, answered.requesterUin) == nullptr) {
      group->members.push_back(Member{answered.requesterUin, "", kMember, 1, 1, c.now, 0, 0});
    }
    const Person& joiner = world.ensurePerson(answered.requesterUin, "");
    world.appendSystem(key, "join", joiner.nick + " 加入了群聊", c.now);
    c.events.push_back(groupJoinEvent(world, *group, joiner, world.bot.uid, c.now));
    return opqReply(Json::object());
  }
  return opqFailure(kRetRefused, "no pending group request with MsgSeq " + std::to_string(msgSeq));
}

Json clusterInfoCommand(CommandContext& c, const Json&) {
  return clusterInfoReply(c.world, c.now, c.now);
}

}  // namespace

const std::vector<CommandRow> kOpqCommands = {
    {"MessageSvc.PbSendMsg", sendMessage},
    {"PicUp.DataUp", upload},
    {"GetGroupLists", groupList},
    {"GetGroupMemberLists", memberList},
    {"GetFriendLists", friendList},
    {"QueryUinByUid", queryUinByUid},
    {"SsoGroup.Op", groupOp},
    {"GroupRevokeMsg", revokeGroupMessage},
    {"SystemMsgAction.Friend", answerFriendRequest},
    {"SystemMsgAction.Group", answerGroupRequest},
    {"ClusterInfo", clusterInfoCommand},
};

Json opqReply(Json data) {
  return Json{{"CgiBaseResponse", {{"Ret", 0}, {"ErrMsg", ""}}}, {"ResponseData", std::move(data)}};
}

Json opqFailure(int ret, std::string_view message) {
  return Json{{"CgiBaseResponse", {{"Ret", ret}, {"ErrMsg", message}}}, {"ResponseData", nullptr}};
}

Json runOpqCommand(CommandContext& context, std::string_view cgiCmd, const Json& request) {
  for (const CommandRow& row : kOpqCommands) {
    if (row.cgiCmd == cgiCmd)
      return row.handler(context, request.is_object() ? request : Json::object());
  }
  return opqFailure(kRetUnknownCommand, "unknown CgiCmd \"" + std::string(cgiCmd) + "\"");
}

bool isLocalUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.rfind("[::1]", 0) == 0) return true;
  rest = rest.substr(0, rest.find(':'));
  return rest == "127.0.0.1" || rest == "localhost";
}

UploadSource readUploadSource(
    const Json& request,
    const std::function<std::optional<std::string>(const std::string&)>& fetchUrl) {
  UploadSource source;
  if (has(request, "Base64Buf")) {
    std::string text = textOf(request, "Base64Buf");
    source.bytes = base64Decode(text);
    if (!source.bytes || source.bytes->empty()) source.error = "Base64Buf is not Base64";
    if (text.rfind("data:", 0) == 0) source.error = "Base64Buf must not start with \"data:\"";
  } else if (has(request, "FilePath")) {
    const std::string path = textOf(request, "FilePath");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      source.error = "cannot read FilePath \"" + path + "\"";
    } else {
      source.bytes = bytes.str();
    }
  } else if (has(request, "FileUrl")) {
    source.url = textOf(request, "FileUrl");
    if (source.url.rfind("http://", 0) != 0 && source.url.rfind("https://", 0) != 0) {
      source.error = "FileUrl must be an http or https URL";
    } else if (isLocalUrl(source.url) && fetchUrl) {
      source.bytes = fetchUrl(source.url);
      if (!source.bytes) source.error = "cannot fetch FileUrl \"" + source.url + "\"";
    }
  } else {
    source.error = "an upload needs Base64Buf, FilePath or FileUrl";
  }
  return source;
}

std::string qrCodeReply(bool json) {
  if (!json) {
    return "<html><body><p>opq-sim: this account is always logged in.</p><img src=\"data:image/"
           "png;base64," +
           std::string(kLoginQrPngBase64) + "\"></body></html>";
  }
  return opqReply({{"BQrsig", "sim"},
                   {"QrUrl", "https://example.invalid/opq-sim-login"},
                   {"BQrpic", kLoginQrPngBase64},
                   {"BQBase64rpic", kLoginQrPngBase64},
                   {"ScanStatus", 0},
                   {"ScanDwUin", 0},
                   {"DwExpireTime", 0},
                   {"DwQueryTime", 0}})
      .dump();
}

Json clusterInfoReply(const World& world, int64_t startTime, int64_t now) {
  return opqReply({{"ClientId", "opq-sim"},
                   {"Platform", "linux"},
                   {"Version", "opq-sim"},
                   {"ServerRuntime", std::to_string(now - startTime) + "s"},
                   {"QQUsersCounts", 1},
                   {"QQUsers", Json::array({{{"QQ", std::to_string(world.bot.uin)},
                                             {"Uin", world.bot.uin},
                                             {"Uid", world.bot.uid},
                                             {"OnlieTime", "online"}}})}});
}

}  // namespace bridge::sim
