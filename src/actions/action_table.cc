#include "actions/action_table.h"

#include <algorithm>

#include "actions/handlers.h"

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
      // Groups.
      {"get_group_list", getGroupList, {{"no_cache", K::kFlag}}},
      {"get_group_member_list",
       getGroupMemberList,
       {{"group_id", K::kId, true}, {"no_cache", K::kFlag}}},
      {"set_group_ban",
       setGroupBan,
       {{"group_id", K::kId, true}, {"user_id", K::kId, true}, {"duration", K::kDuration}},
       ChatOrder::kGroup},
      // The account.
      {"get_login_info", getLoginInfo, {}, ChatOrder::kNone, true},
      {"get_guild_service_profile", getGuildServiceProfile, {}, ChatOrder::kNone, true},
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
    case ChatOrder::kSendTarget: {
      const std::string type = params.text("message_type");
      const bool toGroup = row.name == "send_group_msg" ||
                           (row.name == "send_msg" &&
                            (type == "group" || (type != "private" && params.has("group_id"))));
      if (toGroup) return "group:" + std::to_string(params.id("group_id"));
      return "user:" + std::to_string(params.id("user_id"));
    }
    case ChatOrder::kStoredMessage:
      // Filled in with the message store's actions; until then one queue for all of them.
      return "message:" + std::to_string(params.id("message_id"));
  }
  return {};
}

}  // namespace bridge
