#include "sim/opq_events.h"

namespace bridge::sim {
namespace {

Json groupInfo(const World& world, const Group& group, int64_t member) {
  const Member* found = nullptr;
  for (const Member& m : group.members) {
    if (m.uin == member) found = &m;
  }
  return Json{{"GroupCard", found ? found->card : ""},
              {"GroupCode", group.code},
              {"GroupInfoSeq", 0},
              {"GroupLevel", found ? found->level : 0},
              {"GroupRank", 0},
              {"GroupType", 1},
              {"GroupName", group.name}};
}

// The common part of a group event's head.
Json groupHead(const World& world, const Group& group, int msgType, int64_t senderUin, int64_t seq,
               int64_t random, int64_t time, uint64_t uid) {
  const Person* sender = world.findPerson(senderUin);
  return Json{{"FromUin", group.code},
              {"ToUin", world.bot.uin},
              {"FromType", 2},
              {"SenderUin", senderUin},
              {"SenderUid", sender ? sender->uid : ""},
              {"SenderNick", senderUin ? world.displayName(group.code, senderUin) : ""},
              {"MsgType", msgType},
              {"C2cCmd", 0},
              {"MsgSeq", seq},
              {"MsgTime", time},
              {"MsgRandom", random},
              {"MsgUid", uid},
              {"FromUid", ""},
              {"ToUid", world.bot.uid},
              {"GroupInfo", groupInfo(world, group, senderUin)},
              {"C2CTempMessageHead", nullptr}};
}

Json privateHead(const World& world, const Chat& chat, const ChatEntry& entry) {
  const bool fromBot = entry.senderUin == world.bot.uin;
  const Person* peer = world.findPerson(chat.peer);
  const std::string peerUid = peer ? peer->uid : "";
  Json head{{"FromUin", fromBot ? world.bot.uin : chat.peer},
            {"ToUin", fromBot ? chat.peer : world.bot.uin},
            {"FromUid", fromBot ? world.bot.uid : peerUid},
            {"ToUid", fromBot ? peerUid : world.bot.uid},
            {"SenderUin", entry.senderUin},
            {"SenderUid", fromBot ? world.bot.uid : peerUid},
            {"SenderNick", chat.kind == ChatKind::kTemporary ? entry.senderName : ""},
            {"MsgSeq", entry.seq},
            {"MsgTime", entry.time},
            {"MsgRandom", entry.random},
            {"MsgUid", entry.uid},
            {"GroupInfo", nullptr},
            {"C2CTempMessageHead", nullptr}};
  if (chat.kind == ChatKind::kTemporary) {
    head["FromType"] = 3;
    head["MsgType"] = kTemporaryMessageType;
    head["C2cCmd"] = 11;
    head["C2CTempMessageHead"] = {
        {"C2CType", 0}, {"Sig", ""}, {"GroupUin", chat.group}, {"GroupCode", chat.group}};
  } else {
    head["FromType"] = 1;
    head["MsgType"] = kFriendMessageType;
    head["C2cCmd"] = 11;
  }
  return head;
}

Json messageBody(const World& world, const ChatEntry& entry, std::string_view fileBase) {
  Json body{{"SubMsgType", entry.subMsgType}, {"Content", entry.content}};
  if (entry.mentions.empty()) {
    body["AtUinLists"] = nullptr;
  } else {
    Json ats = Json::array();
    for (const Mention& m : entry.mentions) {
      ats.push_back({{"Uin", m.uin}, {"Nick", m.nick}, {"Uid", m.uid}});
    }
    body["AtUinLists"] = std::move(ats);
  }
  if (entry.images.empty()) {
    body["Images"] = nullptr;
  } else {
    Json images = Json::array();
    for (const ImageRef& i : entry.images) {
      images.push_back({{"FileId", i.fileId},
                        {"FileMd5", i.md5},
                        {"FileSize", i.size},
                        {"Url", fileUrl(fileBase, i.fileId)},
                        {"Width", i.width},
                        {"Height", i.height}});
    }
    body["Images"] = std::move(images);
  }
  if (entry.voice) {
    const UploadedFile* file = world.findFileByMd5(entry.voice->md5);
    body["Voice"] = {{"FileMd5", entry.voice->md5},
                     {"FileSize", entry.voice->size},
                     {"Url", file ? fileUrl(fileBase, file->fileId) : ""}};
  } else {
    body["Voice"] = nullptr;
  }
  body["Video"] = nullptr;
  return body;
}

}  // namespace

Json eventFrame(const World& world, std::string_view eventName, Json eventData) {
  return Json{{"CurrentQQ", world.bot.uin},
              {"CurrentPacket", {{"EventName", eventName}, {"EventData", std::move(eventData)}}}};
}

std::string fileUrl(std::string_view base, int64_t fileId) {
  const std::string id = std::to_string(fileId);
  return std::string(base) + "/sim/files/" + id + "?appid=1407&fileid=" + id + "&spec=0&rkey=sim";
}

Json messageEvent(const World& world, const Chat& chat, const ChatEntry& entry,
                  std::string_view fileBase) {
  if (chat.kind == ChatKind::kGroup) {
    const Group* group = world.findGroup(chat.group);
    Group gone{chat.group, "", 0, 0, {}};
    Json head = groupHead(world, group ? *group : gone, kGroupMessageType, entry.senderUin,
                          entry.seq, entry.random, entry.time, entry.uid);
    head["SenderNick"] = entry.senderName;
    return eventFrame(
        world, "ON_EVENT_GROUP_NEW_MSG",
        {{"MsgHead", std::move(head)}, {"MsgBody", messageBody(world, entry, fileBase)}});
  }
  return eventFrame(world, "ON_EVENT_FRIEND_NEW_MSG",
                    {{"MsgHead", privateHead(world, chat, entry)},
                     {"MsgBody", messageBody(world, entry, fileBase)}});
}

Json revokeEvent(const World& world, const Chat& chat, const ChatEntry& entry) {
  if (chat.kind == ChatKind::kGroup) {
    const Group* group = world.findGroup(chat.group);
    Group gone{chat.group, "", 0, 0, {}};
    Json head = groupHead(world, group ? *group : gone, kGroupMessageType, entry.senderUin,
                          entry.seq, entry.random, entry.time, entry.uid);
    head["C2cCmd"] = kRevokeC2cCmd;
    head["MsgType"] = 732;
    return eventFrame(world, "ON_EVENT_GROUP_MSG_REVOKE",
                      {{"MsgHead", std::move(head)}, {"MsgBody", nullptr}});
  }
  Json head = privateHead(world, chat, entry);
  head["C2cCmd"] = kRevokeC2cCmd;
  return eventFrame(world, "ON_EVENT_FRIEND_MSG_REVOKE",
                    {{"MsgHead", std::move(head)}, {"MsgBody", nullptr}});
}

Json groupJoinEvent(const World& world, const Group& group, const Person& joiner,
                    std::string_view adminUid, int64_t now) {
  Json head = groupHead(world, group, kJoinMessageType, 0, 0, 0, now, 0);
  return eventFrame(world, "ON_EVENT_GROUP_JOIN",
                    {{"MsgHead", std::move(head)},
                     {"MsgBody", nullptr},
                     {"Event", {{"AdminUid", adminUid}, {"Uid", joiner.uid}}}});
}

Json groupExitEvent(const World& world, const Group& group, const Person& leaver,
                    std::string_view adminUid, int64_t now) {
  Json head = groupHead(world, group, kExitMessageType, 0, 0, 0, now, 0);
  Json event{{"Uid", leaver.uid}};
  if (!adminUid.empty()) event["AdminUid"] = adminUid;
  return eventFrame(world, "ON_EVENT_GROUP_EXIT",
                    {{"MsgHead", std::move(head)}, {"MsgBody", nullptr}, {"Event", event}});
}

Json groupRequestEvent(const World& world, const GroupRequest& request) {
  const Person* requester = world.findPerson(request.requesterUin);
  const Person* invitor = world.findPerson(request.invitorUin);
  return eventFrame(world, "ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY",
                    {{"ActorUid", ""},
                     {"ActorUidNick", ""},
                     {"GroupCode", request.groupCode},
                     {"GroupName", request.groupName},
                     {"InvitorUid", invitor ? invitor->uid : ""},
                     {"InvitorUidNick", invitor ? invitor->nick : ""},
                     {"MsgAdditional", request.comment},
                     {"MsgSeq", request.msgSeq},
                     {"MsgType", request.msgType},
                     {"ReqUid", requester ? requester->uid : ""},
                     {"ReqUidNick", requester ? requester->nick : ""},
                     {"Status", 1}});
}

Json adminChangeEvent(const World& world, const Group& group, const Person& actor, bool set,
                      int64_t msgSeq) {
  return eventFrame(world, "ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY",
                    {{"ActorUid", actor.uid},
                     {"ActorUidNick", actor.nick},
                     {"GroupCode", group.code},
                     {"GroupName", group.name},
                     {"InvitorUid", ""},
                     {"InvitorUidNick", ""},
                     {"MsgAdditional", ""},
                     {"MsgSeq", msgSeq},
                     {"MsgType", set ? kNotifyAdminSet : kNotifyAdminUnset},
                     {"ReqUid", world.bot.uid},
                     {"ReqUidNick", world.bot.nick},
                     {"Status", 0}});
}

Json friendRequestEvent(const World& world, const FriendRequest& request, int status) {
  const Person* person = world.findPerson(request.uin);
  return eventFrame(world, "ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY",
                    {{"ReqUid", person ? person->uid : ""},
                     {"ReqUidNick", person ? person->nick : ""},
                     {"ReqTime", request.time},
                     {"Src", request.source},
                     {"SrcId", 1},
                     {"MsgAdditional", request.comment},
                     {"Status", status}});
}

Json loginSuccessEvent(const World& world) {
  return eventFrame(world, "ON_EVENT_LOGIN_SUCCESS",
                    {{"Nick", world.bot.nick}, {"Uin", world.bot.uin}});
}

}  // namespace bridge::sim
