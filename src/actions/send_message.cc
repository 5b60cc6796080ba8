#include "actions/send_message.h"

#include <fstream>
#include <iterator>

#include "actions/replies.h"
#include "core/bridge_settings.h"
#include "core/encoding.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "opq/opq_api.h"

namespace bridge {
namespace {

// "[内容]" in the local code page: stands for the message text in the serialized send request
// until the UTF-8 content bytes replace it.
constexpr std::string_view kContentPlaceholder = "[\xC4\xDA\xC8\xDD]";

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

void replaceAll(std::string& text, std::string_view piece, std::string_view replacement) {
  std::string result;
  size_t from = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, from)) {
    result.append(text, from, at - from);
    result.append(replacement);
    from = at + piece.size();
  }
  result.append(text, from);
  text = std::move(result);
}

void appendControlEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
  }
}

// The message content as the inside of a JSON string: a CR LF pair becomes one \n (QQ shows a
// single line break), '"', '\' and '/' get a backslash, control characters their escapes.
std::string escapeContent(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 16);
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      appendControlEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A value as the inside of a JSON string, for Base64 data that is written without a document:
// genuine Base64 comes out unchanged (a solidus stays bare), anything that could end the
// string early is escaped so that an action cannot add members to the request.
std::string escapeBase64Value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      appendControlEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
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

int imageCommandId(int targetType) { return targetType == kPrivateTarget ? 1 : 2; }
int voiceCommandId(int targetType) { return targetType == kPrivateTarget ? 26 : 29; }

std::string uploadDocumentBody(int commandId, std::string_view member, std::string_view value) {
  JsonDocument upload;
  upload.load();
  upload.setText("CgiCmd", "PicUp.DataUp");
  upload.setInt64("CgiRequest.CommandId", commandId);
  upload.setText(std::string("CgiRequest.") + std::string(member), value);
  return upload.toText();
}

// Base64 media are written straight into the body: the data can be megabytes, and a document
// would copy it twice more.
std::string uploadBase64Body(int commandId, std::string_view base64) {
  std::string body = R"({"CgiCmd":"PicUp.DataUp","CgiRequest":{"CommandId":)";
  body += std::to_string(commandId);
  body += R"(,"Base64Buf":")";
  body += escapeBase64Value(localToUtf8(base64));
  body += "\"}}";
  return body;
}

std::string uploadBody(Upload upload, int targetType, std::string_view value) {
  switch (upload) {
    case Upload::kFileImage:
      return uploadDocumentBody(imageCommandId(targetType), "Base64Buf",
                                base64Encode(readFileBytes(localFilePath(value))));
    case Upload::kBase64Image:
      return uploadBase64Body(imageCommandId(targetType), value);
    case Upload::kHttpImage:
      return uploadDocumentBody(imageCommandId(targetType), "FileUrl",
                                "http://" + std::string(value));
    case Upload::kHttpsImage:
      return uploadDocumentBody(imageCommandId(targetType), "FileUrl",
                                "https://" + std::string(value));
    case Upload::kBase64Voice:
      return uploadBase64Body(voiceCommandId(targetType), value);
  }
  return {};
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

OpqSendResult sendOpqMessage(std::string_view botQq, int targetType, std::string_view groupId,
                             std::string_view userId, std::string_view message) {
  const std::string& port = bridgeSettings().opqPort;
  const std::string commandUrl = opqCommandUrl(port, botQq);
  const std::string uploadUrl = opqUploadUrl(port, botQq);
  std::string text(message);

  JsonDocument sendDoc;
  sendDoc.load();
  sendDoc.setText("CgiCmd", "MessageSvc.PbSendMsg");

  // Mentions are not sent: OPQ's send request has no place for them here.
  for (const std::string& value : collectBetween(text, kAtPrefix, "]")) {
    removeAll(text, std::string(kAtPrefix) + value + "]");
  }

  int imageCount = 0;
  for (const MediaPass& pass : kMediaPasses) {
    for (const std::string& value : collectBetween(text, pass.prefix, "]")) {
      // The code's own text is removed as written; what it names is read with OneBot's
      // parameter escapes (&#44; and the like) resolved.
      std::string body = uploadBody(pass.upload, targetType, cqUnescape(value));
      JsonDocument reply;
      reply.parse(opqPost(uploadUrl, body));
      if (pass.upload == Upload::kBase64Voice) {
        sendDoc.setText("CgiRequest.Voice.FileToken", reply.getText("ResponseData.FileToken"));
        sendDoc.setText("CgiRequest.Voice.FileMd5", reply.getText("ResponseData.FileMd5"));
        sendDoc.setInt64("CgiRequest.Voice.FileSize", reply.getInt64("ResponseData.FileSize"));
      } else {
        std::string entry = "CgiRequest.Images[" + std::to_string(imageCount++) + "].";
        sendDoc.setInt64(entry + "FileId", reply.getInt64("ResponseData.FileId"));
        sendDoc.setText(entry + "FileMd5", reply.getText("ResponseData.FileMd5"));
        sendDoc.setInt64(entry + "FileSize", reply.getInt64("ResponseData.FileSize"));
      }
      removeAll(text, std::string(pass.prefix) + value + "]");
    }
  }

  sendDoc.setInt64("CgiRequest.ToUin",
                   leadingDecimal(targetType == kPrivateTarget ? userId : groupId));
  sendDoc.setInt64("CgiRequest.ToType", targetType);
  sendDoc.setText("CgiRequest.Content", kContentPlaceholder);

  // Text segments reach here CQ-escaped, so a text showing a code was never taken for one;
  // QQ gets the characters the user wrote.
  std::string content = escapeContent(localToUtf8(cqUnescape(text)));
  std::string body = sendDoc.toText();
  replaceAll(body, kContentPlaceholder, content);

  JsonDocument reply;
  OpqOutcome outcome = postToOpq(commandUrl, body, reply);
  OpqSendResult result;
  result.accepted = outcome.accepted;
  result.errorText = std::move(outcome.errorText);
  result.msgSeq = reply.getInt64("ResponseData.MsgSeq");
  result.msgTime = reply.getInt64("ResponseData.MsgTime");
  return result;
}

}  // namespace bridge
