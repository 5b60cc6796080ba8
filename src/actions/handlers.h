// The handlers of the action table, grouped by kin: messaging.cc (sends and stored messages),
// group_queries.cc (group and member look-ups), moderation.cc (operations on groups and members),
// requests.cc (friend and group requests), account.cc (the bot's account, friends, the bridge),
// quick_operation.cc (the answer to an event, carried out through the other handlers).
// Each takes the checked parameters and the context and returns the reply; see
// actions/action_table.h.
#ifndef BRIDGE_ACTIONS_HANDLERS_H_
#define BRIDGE_ACTIONS_HANDLERS_H_

#include "actions/action_context.h"
#include "actions/action_params.h"
#include "actions/replies.h"

namespace bridge {

// messaging.cc
ActionReply sendMsg(const ActionParams& params, ActionContext& context);
ActionReply sendGroupMsg(const ActionParams& params, ActionContext& context);
ActionReply sendPrivateMsg(const ActionParams& params, ActionContext& context);
ActionReply getMsg(const ActionParams& params, ActionContext& context);
ActionReply deleteMsg(const ActionParams& params, ActionContext& context);
ActionReply getGroupMsgHistory(const ActionParams& params, ActionContext& context);
ActionReply getFriendMsgHistory(const ActionParams& params, ActionContext& context);

// group_queries.cc
ActionReply getGroupList(const ActionParams& params, ActionContext& context);
ActionReply getGroupInfo(const ActionParams& params, ActionContext& context);
ActionReply getGroupMemberList(const ActionParams& params, ActionContext& context);
ActionReply getGroupMemberInfo(const ActionParams& params, ActionContext& context);

// moderation.cc
ActionReply setGroupBan(const ActionParams& params, ActionContext& context);
ActionReply setGroupKick(const ActionParams& params, ActionContext& context);
ActionReply setGroupCard(const ActionParams& params, ActionContext& context);
ActionReply setGroupLeave(const ActionParams& params, ActionContext& context);

// requests.cc
ActionReply setFriendAddRequest(const ActionParams& params, ActionContext& context);
ActionReply setGroupAddRequest(const ActionParams& params, ActionContext& context);

// account.cc
ActionReply getLoginInfo(const ActionParams& params, ActionContext& context);
ActionReply getGuildServiceProfile(const ActionParams& params, ActionContext& context);
ActionReply getFriendList(const ActionParams& params, ActionContext& context);
ActionReply getStrangerInfo(const ActionParams& params, ActionContext& context);
ActionReply getStatus(const ActionParams& params, ActionContext& context);
ActionReply getVersionInfo(const ActionParams& params, ActionContext& context);
ActionReply canSend(const ActionParams& params, ActionContext& context);
ActionReply cleanCache(const ActionParams& params, ActionContext& context);

// quick_operation.cc
ActionReply handleQuickOperation(const ActionParams& params, ActionContext& context);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_HANDLERS_H_
