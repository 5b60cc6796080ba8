#include "actions/replies.h"

#include <cstdint>

namespace bridge {

int64_t leadingDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;  // unsigned so that an overlong number wraps instead of overflowing
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return static_cast<int64_t>(negative ? 0 - value : value);
}

std::string failedReply(int retcode, std::string_view message) {
  JsonDocument reply;
  reply.load();
  reply.setText("status", "failed");
  reply.setInt("retcode", retcode);
  reply.setNull("data");
  reply.setText("message", message);
  return reply.toText();
}

std::string okReplyWithoutData() { return R"({"status":"ok","retcode":0,"data":null})"; }

std::string withEcho(std::string replyText, const JsonDocument& action) {
  if (action.typeAt("echo") == kJsonMissing) return replyText;
  // Serializing the parsed value writes numbers with their literal text, so the echo goes back
  // with the digits, type and structure it came with.
  std::string echo = action.toText("echo");
  size_t close = replyText.rfind('}');
  if (close == std::string::npos) return replyText;
  bool empty = replyText.find_first_not_of(" \t\r\n", 1) == close;
  replyText.insert(close, (empty ? "\"echo\":" : ",\"echo\":") + echo);
  return replyText;
}

}  // namespace bridge
