#include "actions/action_table.h"

#include <algorithm>

#include "actions/handlers.h"
#include "store/message_store.h"

namespace bridge {
namespace {

using K = ParamKind;

const std::vector<ActionRow>& rows() {
  static const std::vector<ActionRow> table = {
      // Messages.
      {"send_msg",
       sendMsg,
       {{"message_type", K::kText},
        {"group_id", K::kId},
        {"user_id", K::kId},
        {"message", K::kMessage, true},
        {"auto_escape", K::kFlag}},
       ChatOrder::kSendTarget},
      {"send_group_msg",
       sendGroupMsg,
       {{"group_id", K::kId, true}, {"message", K::kMessage, true}, {"auto_escape", K::kFlag}},
       ChatOrder::kSendTarget},
      {"send_private_msg",
       sendPrivateMsg,
       {{"user_id", K::kId, true},
        {"group_id", K::kId},
        {"message", K::kMessage, true},
        {"auto_escape", K::kFlag}},
       ChatOrder::kSendTarget},
      {"get_msg", getMsg, {{"message_id", K::kMessageId, true}}},
      {"delete_msg", deleteMsg, {{"message_id", K::kMessageId, true}}, ChatOrder::kStoredMessage},
      // A chat's history queues behind the sends to that chat, so it holds what they sent.
      {"get_group_msg_history",
       getGroupMsgHistory,
       {{"group_id", K::kId, true},
        {"message_id", K::kMessageId},
        {"message_seq", K::kMessageId},
        {"count", K::kCount}},
       ChatOrder::kGroup},
      {"get_friend_msg_history",
       getFriendMsgHistory,
       {{"user_id", K::kId, true},
        {"message_id", K::kMessageId},
        {"message_seq", K::kMessageId},
        {"count", K::kCount}},
       ChatOrder::kUser},
      // Groups and members.
      {"get_group_list", getGroupList, {{"no_cache", K::kFlag}}},
      {"get_group_info", getGroupInfo, {{"group_id", K::kId, true}, {"no_cache", K::kFlag}}},
      {"get_group_member_list",
       getGroupMemberList,
       {{"group_id", K::kId, true}, {"no_cache", K::kFlag}}},
      {"get_group_member_info",
       getGroupMemberInfo,
       {{"group_id", K::kId, true}, {"user_id", K::kId, true}, {"no_cache", K::kFlag}}},
      {"set_group_ban",
       setGroupBan,
       {{"group_id", K::kId, true}, {"user_id", K::kId, true}, {"duration", K::kDuration}},
       ChatOrder::kGroup},
      {"set_group_kick",
       setGroupKick,
       {{"group_id", K::kId, true}, {"user_id", K::kId, true}, {"reject_add_request", K::kFlag}},
       ChatOrder::kGroup},
      {"set_group_card",
       setGroupCard,
       {{"group_id", K::kId, true}, {"user_id", K::kId, true}, {"card", K::kText}},
       ChatOrder::kGroup},
      {"set_group_leave",
       setGroupLeave,
       {{"group_id", K::kId, true}, {"is_dismiss", K::kFlag}},
       ChatOrder::kGroup},
      // Requests.
      {"set_friend_add_request",
       setFriendAddRequest,
       {{"flag", K::kText, true}, {"approve", K::kFlag}, {"remark", K::kText}}},
      {"set_group_add_request",
       setGroupAddRequest,
       {{"flag", K::kText, true},
        {"sub_type", K::kText},
        {"type", K::kText},
        {"approve", K::kFlag},
        {"reason", K::kText}}},
      // The answer to an event: a reply, a recall, a kick or a ban, or a request's answer, each
      // carried out as its own action (quick_operation.cc). The fields it reads are checked
      // here, before any step runs.
      {".handle_quick_operation",
       handleQuickOperation,
       {{"context", K::kObject, true},
        {"operation", K::kObject, true},
        {"context.post_type", K::kText},
        {"context.message_type", K::kText},
        {"context.sub_type", K::kText},
        {"context.request_type", K::kText},
        {"context.group_id", K::kId},
        {"context.user_id", K::kId},
        {"context.message_id", K::kMessageId},
        {"context.flag", K::kText},
        {"operation.reply", K::kMessage},
        {"operation.auto_escape", K::kFlag},
        {"operation.at_sender", K::kFlag},
        {"operation.delete", K::kFlag},
        {"operation.kick", K::kFlag},
        {"operation.ban", K::kFlag},
        {"operation.ban_duration", K::kDuration},
        {"operation.approve", K::kFlag},
        {"operation.remark", K::kText},
        {"operation.reason", K::kText}},
       ChatOrder::kEventChat},
      // The account, other accounts, the bridge.
      {"get_login_info", getLoginInfo, {}, ChatOrder::kNone, true},
      {"get_guild_service_profile", getGuildServiceProfile, {}, ChatOrder::kNone, true},
      {"get_friend_list", getFriendList, {}},
      {"get_stranger_info", getStrangerInfo, {{"user_id", K::kId, true}, {"no_cache", K::kFlag}}},
      {"get_status", getStatus, {}},
      {"get_version_info", getVersionInfo, {}},
      {"can_send_image", canSend, {}},
      {"can_send_record", canSend, {}},
      {"clean_cache", cleanCache, {}},
  };
  return table;
}

// Standard actions that OPQ offers nothing for.
constexpr std::string_view kUnsupported[] = {
    "send_like",
    "set_group_whole_ban",
    "set_group_admin",
    "set_group_name",
    "set_group_special_title",
    "set_group_anonymous",
    "set_group_anonymous_ban",
    "get_forward_msg",
    "get_cookies",
    "get_csrf_token",
    "get_credentials",
    "get_record",
    "get_image",
    "get_group_honor_info",
    "set_restart",
};

}  // namespace

std::span<const ActionRow> actionTable() { return rows(); }

const ActionRow* findAction(std::string_view name) {
  for (const ActionRow& row : rows()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool isUnsupportedAction(std::string_view name) {
  return std::find(std::begin(kUnsupported), std::end(kUnsupported), name) !=
         std::end(kUnsupported);
}

std::string chatKeyOf(const ActionRow& row, const ActionParams& params,
                      const ActionContext& context) {
  switch (row.order) {
    case ChatOrder::kNone:
      return {};
    case ChatOrder::kGroup:
      return "group:" + std::to_string(params.id("group_id"));
    case ChatOrder::kUser:
      return "user:" + std::to_string(params.id("user_id"));
    case ChatOrder::kSendTarget: {
      const std::string type = params.text("message_type");
      const bool toGroup = row.name == "send_group_msg" ||
                           (row.name == "send_msg" &&
                            (type == "group" || (type != "private" && params.has("group_id"))));
      if (toGroup) return "group:" + std::to_string(params.id("group_id"));
      return "user:" + std::to_string(params.id("user_id"));
    }
    case ChatOrder::kStoredMessage: {
      // A recall queues behind the sends to its chat, so it never overtakes its own send.
      if (context.messages == nullptr) return {};
      std::optional<StoredMessage> message =
          context.messages->find(static_cast<int32_t>(params.id("message_id")));
      if (!message) return {};
      if (message->kind == kGroupTarget) return "group:" + std::to_string(message->group);
      return "user:" + std::to_string(message->peer);
    }
    case ChatOrder::kEventChat: {
      // The answer to a message keeps its place among the other sends to that chat; an
      // answer to anything else has no chat.
      if (params.text("context.post_type") != "message") return {};
      const std::string type = params.text("context.message_type");
      if (type == "group" && params.has("context.group_id")) {
        return "group:" + std::to_string(params.id("context.group_id"));
      }
      if (type == "private" && params.has("context.user_id")) {
        return "user:" + std::to_string(params.id("context.user_id"));
      }
      return {};
    }
  }
  return {};
}

bool postsMessage(const ActionRow& row, const ActionParams& params) {
  switch (row.order) {
    case ChatOrder::kSendTarget:
      return true;
    case ChatOrder::kEventChat:
      return params.text("context.post_type") == "message" && params.has("operation.reply");
    default:
      return false;
  }
}

}  // namespace bridge
