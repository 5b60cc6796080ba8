#include "actions/send_message.h"

#include <fstream>
#include <iterator>

#include "actions/replies.h"
#include "core/bridge_settings.h"
#include "core/encoding.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

constexpr std::string_view kAtPrefix = "[CQ:at,qq=";

enum class Upload { kFileImage, kBase64Image, kHttpImage, kHttpsImage, kBase64Voice };

struct MediaPass {
  std::string_view prefix;
  Upload upload;
};

// The media passes in the order they run: image entries are numbered in this order, whatever
// the order of the codes in the text.
constexpr MediaPass kMediaPasses[] = {
    {"[CQ:image,file=file:///", Upload::kFileImage},
    {"[CQ:image,file=base64://", Upload::kBase64Image},
    {"[CQ:image,file=http://", Upload::kHttpImage},
    {"[CQ:image,file=https://", Upload::kHttpsImage},
    {"[CQ:record,file=base64://", Upload::kBase64Voice},
};

void removeAll(std::string& text, std::string_view piece) {
  if (piece.empty()) return;
  std::string result;
  size_t from = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, from)) {
    result.append(text, from, at - from);
    from = at + piece.size();
  }
  result.append(text, from);
  text = std::move(result);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int imageCommandId(int targetType) {
  return targetType == kPrivateTarget ? kUploadFriendImage : kUploadGroupImage;
}
int voiceCommandId(int targetType) {
  return targetType == kPrivateTarget ? kUploadFriendVoice : kUploadGroupVoice;
}

OpqUploadRequest uploadRequest(Upload upload, int targetType, std::string_view value) {
  OpqUploadRequest request;
  request.commandId =
      upload == Upload::kBase64Voice ? voiceCommandId(targetType) : imageCommandId(targetType);
  switch (upload) {
    case Upload::kFileImage:
      request.base64Buf = base64Encode(readFileBytes(localFilePath(value)));
      break;
    case Upload::kBase64Image:
    case Upload::kBase64Voice:
      request.base64Buf = value;
      break;
    case Upload::kHttpImage:
      request.fileUrl = "http://" + std::string(value);
      break;
    case Upload::kHttpsImage:
      request.fileUrl = "https://" + std::string(value);
      break;
  }
  return request;
}

}  // namespace

std::vector<std::string> collectBetween(std::string_view text, std::string_view leftMarker,
                                        std::string_view rightMarker) {
  std::vector<std::string> values;
  if (leftMarker.empty() || rightMarker.empty()) return values;
  size_t searchFrom = 0;
  while (true) {
    size_t left = text.find(leftMarker, searchFrom);
    if (left == std::string_view::npos) break;
    size_t valueStart = left + leftMarker.size();
    size_t right = text.find(rightMarker, valueStart);
    if (right == std::string_view::npos) break;
    values.emplace_back(text.substr(valueStart, right - valueStart));
    searchFrom = left + 1;
  }
  return values;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += kAlphabet[(n >> 6) & 0x3F];
    out += kAlphabet[n & 0x3F];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    bool two = i + 1 < bytes.size();
    if (two) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += two ? kAlphabet[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string localFilePath(std::string_view afterScheme) {
  std::string utf8 = localToUtf8(afterScheme);
  std::string path = "/";
  for (size_t i = 0; i < utf8.size(); ++i) {
    int high = 0, low = 0;
    if (utf8[i] == '%' && i + 2 < utf8.size() && (high = hexDigit(utf8[i + 1])) >= 0 &&
        (low = hexDigit(utf8[i + 2])) >= 0) {
      path += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      path += utf8[i];
    }
  }
  return path;
}

OpqSendResult sendOpqMessage(OpqClient& opq, int targetType, std::string_view groupId,
                             std::string_view userId, std::string_view message) {
  std::string text(message);
  OpqSendRequest send;

  // Mentions are not sent: OPQ's send request has no place for them here.
  for (const std::string& value : collectBetween(text, kAtPrefix, "]")) {
    removeAll(text, std::string(kAtPrefix) + value + "]");
  }

  for (const MediaPass& pass : kMediaPasses) {
    for (const std::string& value : collectBetween(text, pass.prefix, "]")) {
      // The code's own text is removed as written; what it names is read with OneBot's
      // parameter escapes (&#44; and the like) resolved.
      OpqUploaded uploaded =
          opq.upload(uploadRequest(pass.upload, targetType, cqUnescape(value))).value;
      if (pass.upload == Upload::kBase64Voice) {
        send.voice = OpqVoice{uploaded.fileMd5, uploaded.fileSize, uploaded.fileToken};
      } else {
        send.images.push_back(OpqImage{uploaded.fileId, uploaded.fileMd5, uploaded.fileSize});
      }
      removeAll(text, std::string(pass.prefix) + value + "]");
    }
  }

  send.toUin = leadingDecimal(targetType == kPrivateTarget ? userId : groupId);
  send.toType = targetType;
  // Text segments reach here CQ-escaped, so a text showing a code was never taken for one;
  // QQ gets the characters the user wrote.
  send.content = cqUnescape(text);

  OpqResult<OpqSendReceipt> sent = opq.sendMessage(send);
  OpqSendResult result;
  result.accepted = sent.ok();
  result.errorText = sent.status.describe();
  result.msgSeq = sent.value.msgSeq;
  result.msgTime = sent.value.msgTime;
  return result;
}

}  // namespace bridge
