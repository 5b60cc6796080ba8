// The handlers of the action table, grouped by kin: messaging.cc (sends), group_queries.cc
// (lists and look-ups), moderation.cc (bans and other group operations), account.cc (the bot's
// own account and the bridge). Each takes the checked parameters and the context and returns
// the reply; see actions/action_table.h.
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

// group_queries.cc
ActionReply getGroupList(const ActionParams& params, ActionContext& context);
ActionReply getGroupMemberList(const ActionParams& params, ActionContext& context);

// moderation.cc
ActionReply setGroupBan(const ActionParams& params, ActionContext& context);

// account.cc
ActionReply getLoginInfo(const ActionParams& params, ActionContext& context);
ActionReply getGuildServiceProfile(const ActionParams& params, ActionContext& context);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_HANDLERS_H_
