// The bot's own account, its friends and other accounts, and the bridge itself.
#include <algorithm>

#include "actions/handlers.h"
#include "actions/member_lookup.h"
#include "metrics/bridge_metrics.h"
#include "store/account_state.h"

namespace bridge {
namespace {

constexpr std::string_view kAppName = "opqbridge";
constexpr std::string_view kAppVersion = "0.2.0";

constexpr std::string_view kMetricPrefix = "opqbridge_";

// A metric's value as JSON: counts as integers, anything else as a real.
void setNumber(JsonDocument& data, const std::string& path, double value) {
  if (value == static_cast<double>(static_cast<int64_t>(value))) {
    data.setInt64(path, static_cast<int64_t>(value));
  } else {
    data.setReal(path, value);
  }
}

// The metrics under "stat", each by its name without the prefix: a family without labels as
// its number; one with labels as an array of its samples, each its labels and "value" (a
// histogram's "count" and "sum", in seconds, in its place).
void putMetrics(JsonDocument& data, const std::vector<MetricFamily>& families) {
  for (const MetricFamily& family : families) {
    std::string_view name = family.name;
    if (name.starts_with(kMetricPrefix)) name.remove_prefix(kMetricPrefix.size());
    const std::string at = "stat." + std::string(name);
    const bool labeled = family.type == MetricType::kHistogram ||
                         std::any_of(family.samples.begin(), family.samples.end(),
                                     [](const MetricSample& s) { return !s.labels.empty(); });
    if (!labeled) {
      if (!family.samples.empty()) setNumber(data, at, family.samples.front().value);
      continue;
    }
    data.makeArray(at);
    for (size_t i = 0; i < family.samples.size(); ++i) {
      const MetricSample& sample = family.samples[i];
      const std::string element = at + "[" + std::to_string(i) + "].";
      for (const auto& [label, value] : sample.labels) data.setText(element + label, value);
      if (family.type == MetricType::kHistogram) {
        data.setInt64(element + "count", static_cast<int64_t>(sample.count));
        data.setReal(element + "sum", sample.value);
      } else {
        setNumber(data, element + "value", sample.value);
      }
    }
  }
}

// OneBot's sex for OPQ's code (1 and 2 as QQ numbers them; OPQ also sends 255 for unset).
std::string_view sexName(int64_t code) {
  if (code == 1) return "male";
  if (code == 2) return "female";
  return "unknown";
}

// The account's nickname: what OPQ's login event said, a profile the bridge looked up, the
// bot's own entry in a member listing, OPQ's QueryUinByUid when its Uid is known, and as a last
// resort the bot's entry in the member list of its first group.
std::string botNickname(ActionContext& context, int64_t bot) {
  if (context.account != nullptr) {
    std::string nickname = context.account->nickname();
    if (!nickname.empty()) return nickname;
  }
  if (std::optional<OpqUserProfile> profile = context.members.profileOfUin(bot)) {
    if (!profile->nick.empty()) return profile->nick;
  }
  if (std::optional<OpqMember> member = context.members.memberInAnyGroup(bot)) {
    return member->nick;
  }
  if (std::optional<std::string> uid = context.members.uidOfUin(bot)) {
    OpqResult<OpqUserProfile> profile = context.opq.queryUinByUid(*uid);
    if (profile.ok() && profile.value.uin == bot) {
      context.members.rememberProfile(profile.value);
      return profile.value.nick;
    }
  }
  OpqResult<std::vector<OpqGroup>> groups = context.opq.allGroups();
  if (groups.ok() && !groups.value.empty()) {
    listGroup(context, groups.value.front().groupCode);
    if (std::optional<OpqMember> member = context.members.memberInAnyGroup(bot)) {
      return member->nick;
    }
  }
  return {};
}

// The Uid OPQ knows an account by: the caches, else the friend list.
std::optional<std::string> uidOf(ActionContext& context, int64_t user) {
  if (std::optional<std::string> uid = context.members.uidOfUin(user)) return uid;
  OpqResult<std::vector<OpqFriend>> friends = context.opq.allFriends();
  if (!friends.ok()) return std::nullopt;
  for (const OpqFriend& buddy : friends.value) {
    context.members.rememberProfile(
        {.uin = buddy.uin, .uid = buddy.uid, .nick = buddy.nick, .sex = buddy.sex});
  }
  return context.members.uidOfUin(user);
}

}  // namespace

ActionReply getLoginInfo(const ActionParams& params, ActionContext& context) {
  const int64_t bot = leadingDecimal(context.botQq);
  JsonDocument data;
  data.load();
  data.setInt64("user_id", bot);
  data.setText("nickname", botNickname(context, bot));
  return ActionReply::success(data);
}

ActionReply getGuildServiceProfile(const ActionParams& params, ActionContext& context) {
  // No guild account: Koishi then starts no guild bot.
  return ActionReply::success(R"({"nickname":"","tiny_id":"0","avatar_url":""})");
}

ActionReply getFriendList(const ActionParams& params, ActionContext& context) {
  OpqResult<std::vector<OpqFriend>> friends = context.opq.allFriends();
  if (!friends.ok()) return ActionReply::failure(kRetcodeOpqFailed, friends.status.describe());
  JsonDocument data = JsonDocument::newArray();
  for (size_t i = 0; i < friends.value.size(); ++i) {
    const OpqFriend& buddy = friends.value[i];
    context.members.rememberProfile(
        {.uin = buddy.uin, .uid = buddy.uid, .nick = buddy.nick, .sex = buddy.sex});
    const std::string at = "[" + std::to_string(i) + "].";
    data.setInt64(at + "user_id", buddy.uin);
    data.setText(at + "nickname", buddy.nick);
    // OPQ's friend list carries no remark.
    data.setText(at + "remark", "");
  }
  return ActionReply::success(data);
}

ActionReply getStrangerInfo(const ActionParams& params, ActionContext& context) {
  const int64_t user = params.id("user_id");
  std::optional<OpqUserProfile> profile;
  if (!params.flag("no_cache", false)) profile = context.members.profileOfUin(user);
  if (!profile) {
    std::optional<std::string> uid = uidOf(context, user);
    if (!uid) {
      return ActionReply::failure(
          kRetcodeNoData, "user " + std::to_string(user) +
                              " is unknown: OPQ looks accounts up by Uid, and the bridge knows "
                              "none for it (not a friend, not in a listed group)");
    }
    OpqResult<OpqUserProfile> looked = context.opq.queryUinByUid(*uid);
    if (!looked.ok()) return ActionReply::failure(kRetcodeOpqFailed, looked.status.describe());
    if (looked.value.uin != user) {
      return ActionReply::failure(kRetcodeNoData, "OPQ knows no account " + std::to_string(user));
    }
    context.members.rememberProfile(looked.value);
    profile = looked.value;
  }
  JsonDocument data;
  data.load();
  data.setInt64("user_id", user);
  data.setText("nickname", profile->nick);
  data.setText("sex", sexName(profile->sex));
  data.setInt64("age", 0);
  data.setInt64("level", profile->level);
  return ActionReply::success(data);
}

ActionReply getStatus(const ActionParams& params, ActionContext& context) {
  JsonDocument data;
  data.load();
  // Online: OPQ's link is up and OPQ has not said the account lost QQ.
  const bool online = context.opqOnline && context.opqOnline() &&
                      (context.account == nullptr || context.account->online());
  data.setBool("online", online);
  data.setBool("good", online);
  if (context.namesAccount) data.setInt64("self_id", leadingDecimal(context.botQq));
  if (context.stats != nullptr) {
    const BridgeStats& stats = *context.stats;
    data.setInt64("stat.packet_received", stats.packetReceived.load());
    data.setInt64("stat.packet_sent", stats.packetSent.load());
    data.setInt64("stat.packet_lost", stats.packetLost.load());
    data.setInt64("stat.message_received", stats.messageReceived.load());
    data.setInt64("stat.message_sent", stats.messageSent.load());
  }
  // After the five, so they keep their place.
  if (context.metrics != nullptr) putMetrics(data, context.metrics->collect());
  return ActionReply::success(data);
}

ActionReply getVersionInfo(const ActionParams& params, ActionContext& context) {
  JsonDocument data;
  data.load();
  data.setText("app_name", kAppName);
  data.setText("app_version", kAppVersion);
  data.setText("protocol_version", "v11");
  return ActionReply::success(data);
}

ActionReply canSend(const ActionParams& params, ActionContext& context) {
  return ActionReply::success(R"({"yes":true})");
}

ActionReply cleanCache(const ActionParams& params, ActionContext& context) {
  context.members.clear();
  return ActionReply::success();
}

}  // namespace bridge
