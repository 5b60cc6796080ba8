#include "sim/playground.h"

#include <algorithm>

#include "sim/media.h"
#include "sim/opq_events.h"

namespace bridge::sim {
namespace {

PageOutcome failed(std::string message) {
  return PageOutcome{Json{{"ok", false}, {"error", std::move(message)}}, {}, false};
}

int64_t numberOf(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto found = object.find(name);
  if (found == object.end()) return 0;
  if (found->is_number()) return found->get<int64_t>();
  if (found->is_string()) return std::atoll(found->get<std::string>().c_str());
  return 0;
}

std::string textOf(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A QQ number nobody in the world has yet, for a newcomer.
int64_t freshUin(const World& world) {
  int64_t uin = 20001001;
  while (world.findPerson(uin) != nullptr) ++uin;
  return uin;
}

const Person& newcomer(World& world, const Json& request, std::string_view defaultNick) {
  int64_t uin = numberOf(request, "uin");
  if (uin <= 0) uin = freshUin(world);
  std::string nick = textOf(request, "nick");
  if (nick.empty()) nick = std::string(defaultNick) + std::to_string(uin % 1000);
  if (const Person* known = world.findPerson(uin)) return *known;
  return world.ensurePerson(uin, nick);
}

Group* requireGroup(World& world, const Json& request) {
  return world.findGroup(numberOf(request, "group"));
}

const char* roleName(int flag) {
  return flag == kOwner ? "owner" : flag == kAdmin ? "admin" : "member";
}

std::string chatTitle(const World& world, const std::string& key, const Chat& chat) {
  switch (chat.kind) {
    case ChatKind::kGroup: {
      const Group* group = world.findGroup(chat.group);
      return group ? group->name : "群 " + std::to_string(chat.group);
    }
    case ChatKind::kFriend: {
      const Person* person = world.findPerson(chat.peer);
      return person ? person->nick : std::to_string(chat.peer);
    }
    case ChatKind::kTemporary:
      return world.displayName(chat.group, chat.peer) + " (临时会话)";
  }
  return key;
}

// --- the event buttons ----------------------------------------------------------------------

PageOutcome memberJoins(World& world, const Json& request, int64_t now) {
  Group* group = requireGroup(world, request);
  if (group == nullptr) return failed("no such group");
  const Person joiner = newcomer(world, request, "新人");
  if (world.findMember(group->code, joiner.uin))
    return failed(joiner.nick + " is already a member");
  group->members.push_back(Member{joiner.uin, "", kMember, 1, 1, now, 0, 0});
  world.appendSystem(groupChatKey(group->code), "join", joiner.nick + " 加入了群聊", now);
  std::string admin;
  for (const Member& m : group->members) {
    if (m.flag == kOwner) admin = world.findPerson(m.uin) ? world.findPerson(m.uin)->uid : "";
  }
  return PageOutcome{{{"ok", true}, {"uin", joiner.uin}},
                     {groupJoinEvent(world, *group, joiner, admin, now)},
                     true};
}

PageOutcome memberLeaves(World& world, const Json& request, int64_t now) {
  Group* group = requireGroup(world, request);
  if (group == nullptr) return failed("no such group");
  const int64_t uin = numberOf(request, "uin");
  if (uin == world.bot.uin) return failed("the bot leaves only when the bridge asks it to");
  Member* member = world.findMember(group->code, uin);
  if (member == nullptr) return failed("not a member");
  if (member->flag == kOwner) return failed("the owner cannot leave");
  const std::string name = world.displayName(group->code, uin);
  const Person leaver = world.ensurePerson(uin, "");
  group->members.erase(group->members.begin() + (member - group->members.data()));
  world.appendSystem(groupChatKey(group->code), "exit", name + " 退出了群聊", now);
  return PageOutcome{{{"ok", true}}, {groupExitEvent(world, *group, leaver, "", now)}, true};
}

PageOutcome friendRequest(World& world, const Json& request, int64_t now) {
  const Person asker = newcomer(world, request, "路人");
  if (asker.uin == world.bot.uin) return failed("the bot cannot befriend itself");
  if (world.isFriend(asker.uin)) return failed(asker.nick + " is already a friend");
  FriendRequest pending{asker.uin, textOf(request, "comment"), "QQ号查找", now};
  if (pending.comment.empty()) pending.comment = "你好，我是" + asker.nick;
  std::erase_if(world.friendRequests, [&](const FriendRequest& r) { return r.uin == asker.uin; });
  world.friendRequests.push_back(pending);
  return PageOutcome{
      {{"ok", true}, {"uin", asker.uin}}, {friendRequestEvent(world, pending, 1)}, true};
}

PageOutcome groupInvitation(World& world, const Json& request, int64_t now) {
  int64_t invitor = numberOf(request, "invitor");
  if (invitor == 0 && !world.friends.empty()) invitor = world.friends.front();
  if (world.findPerson(invitor) == nullptr) return failed("no such invitor");
  int64_t code = 100200001;
  while (world.findGroup(code) != nullptr ||
         std::any_of(world.groupRequests.begin(), world.groupRequests.end(),
                     [&](const GroupRequest& r) { return r.groupCode == code; })) {
    ++code;
  }
  std::string name = textOf(request, "groupName");
  if (name.empty()) name = "新的群聊 " + std::to_string(code % 1000);
  GroupRequest pending{world.nextRequestSeq++, kNotifyInvitation, code, name,
                       world.bot.uin,          invitor,           "",   now};
  world.groupRequests.push_back(pending);
  return PageOutcome{{{"ok", true}, {"group", code}, {"msgSeq", pending.msgSeq}},
                     {groupRequestEvent(world, pending)},
                     true};
}

PageOutcome joinRequest(World& world, const Json& request, int64_t now) {
  Group* group = requireGroup(world, request);
  if (group == nullptr) return failed("no such group");
  const Person asker = newcomer(world, request, "申请人");
  if (world.findMember(group->code, asker.uin)) return failed(asker.nick + " is already a member");
  GroupRequest pending{world.nextRequestSeq++,
                       kNotifyJoinRequest,
                       group->code,
                       group->name,
                       asker.uin,
                       0,
                       textOf(request, "comment"),
                       now};
  if (pending.comment.empty()) pending.comment = "我想加入" + group->name;
  world.groupRequests.push_back(pending);
  return PageOutcome{{{"ok", true}, {"uin", asker.uin}, {"msgSeq", pending.msgSeq}},
                     {groupRequestEvent(world, pending)},
                     true};
}

PageOutcome adminChange(World& world, const Json& request, int64_t now, bool set) {
  Group* group = requireGroup(world, request);
  if (group == nullptr) return failed("no such group");
  Member* bot = world.findMember(group->code, world.bot.uin);
  if (bot == nullptr) return failed("the bot is not in this group");
  if (bot->flag == kOwner) return failed("the bot owns this group");
  const Member* owner = nullptr;
  for (const Member& m : group->members) {
    if (m.flag == kOwner) owner = &m;
  }
  const Person actor = owner ? world.ensurePerson(owner->uin, "") : world.bot;
  bot->flag = set ? kAdmin : kMember;
  world.appendSystem(groupChatKey(group->code), set ? "admin_set" : "admin_unset",
                     world.bot.nick + (set ? " 成为了管理员" : " 不再是管理员"), now);
  return PageOutcome{
      {{"ok", true}}, {adminChangeEvent(world, *group, actor, set, world.nextRequestSeq++)}, true};
}

}  // namespace

PageOutcome sendAsUser(World& world, const Json& request, int64_t now, std::string_view fileBase) {
  const std::string key = textOf(request, "chat");
  const std::optional<Chat> shape = chatOfKey(key);
  if (!shape) return failed("unknown chat \"" + key + "\"");
  const Chat& probe = *shape;
  const int64_t from = numberOf(request, "from");
  int64_t group = 0;
  switch (probe.kind) {
    case ChatKind::kGroup: {
      group = probe.group;
      Member* member = world.findMember(group, from);
      if (member == nullptr) return failed("pick a member of this group as the sender");
      if (world.findMember(group, world.bot.uin) == nullptr)
        return failed("the bot left this group");
      if (member->bannedUntil > now) return failed("you are muted in this group");
      break;
    }
    case ChatKind::kFriend:
      if (from != probe.peer || !world.isFriend(from)) return failed("only the friend writes here");
      break;
    case ChatKind::kTemporary:
      group = probe.group;
      if (from != probe.peer || world.findMember(group, from) == nullptr) {
        return failed("only the member writes here");
      }
      break;
  }
  if (from == world.bot.uin) return failed("the bot speaks through the bridge");

  ChatEntry entry;
  entry.senderUin = from;
  entry.senderName =
      group != 0 ? world.displayName(group, from) : world.ensurePerson(from, "").nick;
  entry.content = textOf(request, "content");
  if (auto mentions = request.find("mentions"); mentions != request.end() && mentions->is_array()) {
    for (const Json& item : *mentions) {
      const int64_t uin = item.is_number() ? item.get<int64_t>() : numberOf(item, "uin");
      if (uin == 0) {
        entry.mentions.push_back(Mention{0, "全体成员", ""});
        continue;
      }
      const Person* person = world.findPerson(uin);
      if (person == nullptr) return failed("cannot mention unknown " + std::to_string(uin));
      entry.mentions.push_back(
          Mention{uin, group != 0 ? world.displayName(group, uin) : person->nick, person->uid});
    }
  }
  if (auto images = request.find("images"); images != request.end() && images->is_array()) {
    for (const Json& image : *images) {
      std::optional<std::string> bytes = base64Decode(textOf(image, "base64"));
      std::optional<PictureInfo> picture = bytes ? pictureInfo(*bytes) : std::nullopt;
      if (!picture) return failed("an image is no picture this page knows (PNG, JPEG, GIF, WebP)");
      UploadedFile file;
      file.fileId = world.nextFileId++;
      file.md5 = md5Base64(*bytes);
      file.size = static_cast<int64_t>(bytes->size());
      file.width = picture->width;
      file.height = picture->height;
      file.contentType = picture->contentType;
      file.bytes = std::move(*bytes);
      const UploadedFile& stored = world.addFile(std::move(file));
      entry.images.push_back(
          ImageRef{stored.fileId, stored.md5, stored.size, stored.width, stored.height});
    }
  }
  if (entry.content.find_first_not_of(" \r\n\t") == std::string::npos && entry.images.empty()) {
    return failed("type something first");
  }
  const ChatEntry& stored = world.append(key, std::move(entry), now);
  if (Member* member = group != 0 ? world.findMember(group, from) : nullptr) {
    member->lastSpeakTime = now;
  }
  return PageOutcome{{{"ok", true}, {"seq", stored.seq}},
                     {messageEvent(world, world.chat(key), stored, fileBase)},
                     true};
}

PageOutcome recallAsUser(World& world, const Json& request, int64_t now) {
  const std::string key = textOf(request, "chat");
  auto chat = world.chats.find(key);
  if (chat == world.chats.end()) return failed("unknown chat");
  const int64_t seq = numberOf(request, "seq");
  for (ChatEntry& entry : chat->second.entries) {
    if (entry.kind != ChatEntry::kMessage || entry.seq != seq) continue;
    if (entry.senderUin == world.bot.uin) return failed("the bot recalls through the bridge");
    if (entry.recalled) return failed("already recalled");
    entry.recalled = true;
    world.appendSystem(key, "recall", entry.senderName + " 撤回了一条消息", now);
    return PageOutcome{{{"ok", true}}, {revokeEvent(world, chat->second, entry)}, true};
  }
  return failed("no such message");
}

PageOutcome runPageEvent(World& world, const Json& request, int64_t now) {
  const std::string kind = textOf(request, "kind");
  if (kind == "member_join") return memberJoins(world, request, now);
  if (kind == "member_leave") return memberLeaves(world, request, now);
  if (kind == "friend_request") return friendRequest(world, request, now);
  if (kind == "group_invitation") return groupInvitation(world, request, now);
  if (kind == "join_request") return joinRequest(world, request, now);
  if (kind == "admin_set") return adminChange(world, request, now, true);
  if (kind == "admin_unset") return adminChange(world, request, now, false);
  if (kind == "login") return PageOutcome{{{"ok", true}}, {loginSuccessEvent(world)}, false};
  return failed("unknown event kind \"" + kind + "\"");
}

Json pageState(const World& world, int64_t now) {
  Json groups = Json::array();
  for (const Group& group : world.groups) {
    Json members = Json::array();
    for (const Member& m : group.members) {
      const Person* p = world.findPerson(m.uin);
      members.push_back({{"uin", m.uin},
                         {"uid", p ? p->uid : ""},
                         {"nick", p ? p->nick : std::to_string(m.uin)},
                         {"card", m.card},
                         {"name", world.displayName(group.code, m.uin)},
                         {"role", roleName(m.flag)},
                         {"level", m.level},
                         {"mutedUntil", m.bannedUntil > now ? m.bannedUntil : 0}});
    }
    groups.push_back(
        {{"code", group.code},
         {"name", group.name},
         {"chat", groupChatKey(group.code)},
         {"botRole", world.botFlag(group.code) >= 0 ? roleName(world.botFlag(group.code)) : ""},
         {"members", std::move(members)}});
  }
  Json friends = Json::array();
  for (int64_t uin : world.friends) {
    const Person* p = world.findPerson(uin);
    friends.push_back({{"uin", uin},
                       {"uid", p ? p->uid : ""},
                       {"nick", p ? p->nick : std::to_string(uin)},
                       {"chat", friendChatKey(uin)}});
  }
  Json chats = Json::object();
  for (const auto& [key, chat] : world.chats) {
    chats[key] = {{"key", key},
                  {"kind", chat.kind == ChatKind::kGroup    ? "group"
                           : chat.kind == ChatKind::kFriend ? "friend"
                                                            : "temp"},
                  {"group", chat.group},
                  {"peer", chat.peer},
                  {"title", chatTitle(world, key, chat)},
                  {"entries", chat.entries}};
  }
  Json friendRequests = Json::array();
  for (const FriendRequest& r : world.friendRequests) {
    Json item = r;
    const Person* p = world.findPerson(r.uin);
    item["nick"] = p ? p->nick : "";
    friendRequests.push_back(std::move(item));
  }
  return Json{{"bot", world.bot},
              {"now", now},
              {"groups", std::move(groups)},
              {"friends", std::move(friends)},
              {"chats", std::move(chats)},
              {"friendRequests", std::move(friendRequests)},
              {"groupRequests", world.groupRequests}};
}

}  // namespace bridge::sim
