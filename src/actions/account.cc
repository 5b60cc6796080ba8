// The bot's own account and the bridge itself.
#include "actions/handlers.h"

namespace bridge {

ActionReply getLoginInfo(const ActionParams& params, ActionContext& context) {
  JsonDocument data;
  data.load();
  data.setInt64("user_id", leadingDecimal(context.botQq));
  data.setText("nickname", "Tovali");
  return ActionReply::success(data);
}

ActionReply getGuildServiceProfile(const ActionParams& params, ActionContext& context) {
  // No guild account: Koishi then starts no guild bot.
  return ActionReply::success(R"({"nickname":"","tiny_id":"0","avatar_url":""})");
}

}  // namespace bridge
