#include "opq/opq_client.h"

#include <string_view>

namespace bridge {

std::string OpqStatus::kindText() const {
  switch (failure) {
    case OpqFailure::kNone:
      return {};
    case OpqFailure::kConnect:
      return "connect";
    case OpqFailure::kTimeout:
      return "time-out";
    case OpqFailure::kNoAnswer:
      return "no answer";
    case OpqFailure::kHttpStatus:
      return "HTTP status " + std::to_string(httpStatus);
    case OpqFailure::kTooLarge:
      return "reply too large";
    case OpqFailure::kNotJson:
      return "not JSON";
    case OpqFailure::kRefused:
      return retMissing ? std::string("no Ret in the reply")
                        : "refused with Ret " + std::to_string(ret);
  }
  return {};
}

bool OpqStatus::mayHaveTakenEffect() const {
  switch (failure) {
    case OpqFailure::kTimeout:
    case OpqFailure::kNoAnswer:
      return true;
    case OpqFailure::kRefused: {
      std::string lower = errMsg;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // "超时" in the local code page.
      for (std::string_view word : {"timeout", "time out", "timed out", "\xB3\xAC\xCA\xB1"}) {
        if (lower.find(word) != std::string::npos) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

std::string OpqStatus::describe() const {
  switch (failure) {
    case OpqFailure::kNone:
      return {};
    case OpqFailure::kConnect:
      return "could not connect to OPQ";
    case OpqFailure::kTimeout:
      return "OPQ did not answer in time";
    case OpqFailure::kNoAnswer:
      return "OPQ did not answer";
    case OpqFailure::kHttpStatus:
      return "OPQ answered HTTP status " + std::to_string(httpStatus);
    case OpqFailure::kTooLarge:
      return "OPQ's reply was too large";
    case OpqFailure::kNotJson:
      return "OPQ's reply is not JSON";
    case OpqFailure::kRefused:
      if (!errMsg.empty()) return errMsg;
      if (retMissing) return "OPQ gave no result";
      return "OPQ refused the request (Ret " + std::to_string(ret) + ")";
  }
  return {};
}

OpqResult<std::vector<OpqGroup>> OpqClient::allGroups() {
  OpqResult<std::vector<OpqGroup>> all;
  std::string lastBuffer;
  for (int page = 0; page < kMaxPages; ++page) {
    OpqResult<OpqGroupPage> next = groupListPage(lastBuffer);
    if (!next.ok()) return {next.status, {}};
    for (OpqGroup& group : next.value.groups) all.value.push_back(std::move(group));
    if (next.value.lastBuffer.empty()) break;
    lastBuffer = std::move(next.value.lastBuffer);
  }
  return all;
}

OpqResult<std::vector<OpqMember>> OpqClient::allMembers(int64_t group) {
  OpqResult<std::vector<OpqMember>> all;
  std::string lastBuffer;
  for (int page = 0; page < kMaxPages; ++page) {
    OpqResult<OpqMemberPage> next = memberPage(group, lastBuffer);
    if (!next.ok()) return {next.status, {}};
    for (OpqMember& member : next.value.members) all.value.push_back(std::move(member));
    if (next.value.lastBuffer.empty()) break;
    lastBuffer = std::move(next.value.lastBuffer);
  }
  return all;
}

OpqResult<std::vector<OpqFriend>> OpqClient::allFriends() {
  OpqResult<std::vector<OpqFriend>> all;
  int64_t lastUin = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    OpqResult<OpqFriendPage> next = friendListPage(lastUin);
    if (!next.ok()) return {next.status, {}};
    const bool empty = next.value.friends.empty();
    for (OpqFriend& buddy : next.value.friends) all.value.push_back(std::move(buddy));
    // How OPQ ends the friend pages is not known; an empty page or a repeated LastUin ends
    // them as surely as a LastUin of 0.
    if (empty || next.value.lastUin == 0 || next.value.lastUin == lastUin) break;
    lastUin = next.value.lastUin;
  }
  return all;
}

}  // namespace bridge
