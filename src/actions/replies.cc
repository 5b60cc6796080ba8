#include "actions/replies.h"

#include <cstdint>
#include <utility>

namespace bridge {

ActionReply ActionReply::success(std::string dataJson) { return {0, std::move(dataJson), {}}; }

ActionReply ActionReply::success(const JsonDocument& data) { return {0, data.toText(), {}}; }

ActionReply ActionReply::failure(int retcode, std::string message) {
  return {retcode, "null", std::move(message)};
}

std::string replyFrame(const ActionReply& reply, const JsonDocument& action) {
  std::string frame;
  if (reply.ok()) {
    frame = R"({"status":"ok","retcode":0,"data":)";
    frame += reply.data.empty() ? std::string("null") : reply.data;
    frame += '}';
  } else {
    // The message goes through a document so that it is escaped as JSON.
    JsonDocument failed;
    failed.load();
    failed.setText("status", "failed");
    failed.setInt("retcode", reply.retcode);
    failed.setNull("data");
    failed.setText("message", reply.message);
    frame = failed.toText();
  }
  return withEcho(std::move(frame), action);
}

std::string asyncFrame(const JsonDocument& action) {
  return withEcho(R"({"status":"async","retcode":1,"data":null})", action);
}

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
