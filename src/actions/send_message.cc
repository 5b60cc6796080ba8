#include "actions/send_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/encoding.h"
#include "json/text_templates.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace bridge {
namespace {

// "@全体成员" and "[表情" in the local code page.
constexpr std::string_view kAtAll = "@\xC8\xAB\xCC\xE5\xB3\xC9\xD4\xB1";
constexpr std::string_view kFaceOpen = "[\xB1\xED\xC7\xE9";

// The ideographic space "　" in the local code page.
constexpr std::string_view kIdeographicSpace = "\xA1\xA1";

std::string dataOf(const MessageSegment& segment, std::string_view key) {
  for (const auto& [name, value] : segment.data) {
    if (name == key) return value;
  }
  return {};
}

void setData(MessageSegment& segment, std::string_view key, std::string value) {
  for (auto& [name, old] : segment.data) {
    if (name == key) {
      old = std::move(value);
      return;
    }
  }
  segment.data.emplace_back(std::string(key), std::move(value));
}

bool allDigits(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int64_t digitsValue(std::string_view text) {
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Whether the segment after `index` is text that begins with a blank of its own, so a mention
// before it needs none.
bool textWithBlankFollows(const std::vector<MessageSegment>& segments, size_t index) {
  if (index + 1 >= segments.size() || segments[index + 1].type != "text") return false;
  const std::string text = dataOf(segments[index + 1], "text");
  if (text.empty()) return false;
  return text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n' ||
         text.starts_with(kIdeographicSpace);
}

// One medium to upload, with what the store keeps of it.
struct Medium {
  size_t segment;  // index into the segments
  bool voice;
  OpqUploadRequest upload;
  std::string storedFile;  // the file name the store keeps; empty: keep the segment's own
};

struct Failure {
  int retcode;
  std::string message;
};

// The medium of an image or record segment, local files read here; a Failure when it cannot
// be sent.
std::optional<Failure> prepareMedium(const MessageSegment& segment, bool voice, TargetType kind,
                                     Medium& medium) {
  const std::string_view name = voice ? "record" : "image";
  std::string file = dataOf(segment, "file");
  if (file.empty()) file = dataOf(segment, "url");
  const bool toGroup = kind == kGroupTarget;
  medium.voice = voice;
  medium.upload.commandId = voice ? (toGroup ? kUploadGroupVoice : kUploadFriendVoice)
                                  : (toGroup ? kUploadGroupImage : kUploadFriendImage);
  if (file.starts_with("base64://")) {
    medium.upload.base64Buf = file.substr(9);
    if (medium.upload.base64Buf.empty()) {
      return Failure{kRetcodeBadParams, std::string(name) + ": base64:// carries no data"};
    }
    // OPQ would take anything and fail later, or upload garbage; the text also goes into the
    // request as it is, so only Base64's own characters may reach it.
    if (!isBase64(medium.upload.base64Buf)) {
      return Failure{kRetcodeBadParams, std::string(name) + ": the base64:// data is not Base64"};
    }
    while (medium.upload.base64Buf.size() % 4 != 0) medium.upload.base64Buf += '=';
    medium.storedFile = "base64://";
    return std::nullopt;
  }
  if (file.starts_with("http://") || file.starts_with("https://")) {
    medium.upload.fileUrl = file;
    return std::nullopt;
  }
  if (file.starts_with("file://")) {
    std::string_view rest = std::string_view(file).substr(7);
    // "file:///abs" and the looser "file://abs" both name /abs.
    if (rest.starts_with("/")) rest.remove_prefix(1);
    const std::string path = localFilePath(rest);
    LocalFile read = readLocalFile(path, voice ? kMaxVoiceBytes : kMaxImageBytes);
    if (!read.ok()) {
      return Failure{kRetcodeFailed,
                     std::string(name) + " " + utf8ToLocalEscaped(path) + ": " + read.error};
    }
    medium.upload.base64Buf = base64Encode(read.bytes);
    return std::nullopt;
  }
  return Failure{kRetcodeBadParams, std::string(name) +
                                        ": file must be file://, http(s):// or base64://, not \"" +
                                        file.substr(0, 64) + "\""};
}

// The nickname a mention shows: the member's card, else nickname, else the number.
std::string mentionNick(ActionContext& context, const SendTarget& target, int64_t uin) {
  const int64_t group = target.kind == kGroupTarget       ? target.to
                        : target.kind == kTemporaryTarget ? target.group
                                                          : 0;
  if (group != 0) {
    // A group the cache has no listing of is listed once (and kept for the next mentions): a
    // bare number shows badly in QQ's clients. A failed listing leaves the number.
    if (!context.members.hasFreshListing(group)) {
      OpqResult<std::vector<OpqMember>> listed = context.opq.allMembers(group);
      if (listed.ok()) context.members.storeGroup(group, std::move(listed.value));
    }
    if (std::optional<OpqMember> member = context.members.member(group, uin)) {
      if (!member->card.empty()) return member->card;
      if (!member->nick.empty()) return member->nick;
    }
  }
  if (std::optional<OpqUserProfile> profile = context.members.profileOfUin(uin)) {
    if (!profile->nick.empty()) return profile->nick;
  }
  return std::to_string(uin);
}

SendOutcome refused(int retcode, std::string message) {
  SendOutcome outcome;
  outcome.reply = ActionReply::failure(retcode, std::move(message));
  return outcome;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SendOutcome sendSegments(ActionContext& context, const SendTarget& target,
                         const std::vector<MessageSegment>& segments) {
  OpqSendRequest request;
  request.toUin = target.to;
  request.toType = target.kind == kGroupTarget       ? kOpqToGroup
                   : target.kind == kTemporaryTarget ? kOpqToTemporary
                                                     : kOpqToFriend;
  if (target.kind == kTemporaryTarget) request.groupCode = target.group;

  // Every segment is checked, and local files read, before anything goes to OPQ.
  std::vector<Medium> media;
  bool hasCard = false, hasOther = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const MessageSegment& segment = segments[i];
    const std::string& type = segment.type;
    if (type == "text") {
      request.content += dataOf(segment, "text");
      hasOther = true;
    } else if (type == "at") {
      const std::string qq = dataOf(segment, "qq");
      // QQ shows a mention as "@name" and a blank; the text after it may bring its own.
      const std::string_view blank = textWithBlankFollows(segments, i) ? "" : " ";
      if (qq == "all") {
        request.content += std::string(kAtAll) + std::string(blank);
        request.atUinLists.push_back({0, std::string(kAtAll.substr(1))});
      } else if (allDigits(qq, 18) && digitsValue(qq) > 0) {
        const int64_t uin = digitsValue(qq);
        const std::string nick = mentionNick(context, target, uin);
        request.content += "@" + nick + std::string(blank);
        request.atUinLists.push_back({uin, nick});
      } else {
        return refused(kRetcodeBadParams,
                       "at: qq must be a QQ number or \"all\", not \"" + qq + "\"");
      }
      hasOther = true;
    } else if (type == "face") {
      const std::string id = dataOf(segment, "id");
      if (!allDigits(id, 6)) return refused(kRetcodeBadParams, "face: id must be a number");
      request.content += std::string(kFaceOpen) + id + "]";
      hasOther = true;
    } else if (type == "reply") {
      const std::string id = dataOf(segment, "id");
      if (!allDigits(id, 10) || digitsValue(id) > MessageStore::kMaxId || digitsValue(id) == 0) {
        return refused(kRetcodeBadParams, "reply: id must be a message id, not \"" + id + "\"");
      }
      if (request.replyTo) continue;  // QQ quotes one message; the first reply segment counts
      std::optional<StoredMessage> quoted;
      if (context.messages != nullptr) {
        quoted = context.messages->find(static_cast<int32_t>(digitsValue(id)));
      }
      if (!quoted) {
        return refused(kRetcodeNoData, "reply: message " + id + " is not known to the bridge");
      }
      request.replyTo = OpqReplyTo{quoted->msgSeq, quoted->msgTime, quoted->msgUid};
    } else if (type == "image" || type == "record") {
      const bool voice = type == "record";
      if (voice) {
        for (const Medium& medium : media) {
          if (medium.voice) return refused(kRetcodeBadParams, "only one record per message");
        }
      }
      Medium medium{i, voice, {}, {}};
      if (std::optional<Failure> failure = prepareMedium(segment, voice, target.kind, medium)) {
        return refused(failure->retcode, failure->message);
      }
      media.push_back(std::move(medium));
      hasOther = true;
    } else if (type == "xml" || type == "json") {
      if (hasCard) return refused(kRetcodeBadParams, "one xml or json segment per message");
      hasCard = true;
      request.subMsgType = type == "xml" ? 12 : 51;
      request.content = dataOf(segment, "data");
    } else {
      return refused(kRetcodeBadParams, "segment type " + type + " is not supported");
    }
  }
  if (hasCard && hasOther) {
    return refused(kRetcodeBadParams, "an xml or json segment is sent alone");
  }

  SendOutcome outcome;
  outcome.sent = segments;
  for (const Medium& medium : media) {
    OpqResult<OpqUploaded> uploaded = context.opq.upload(medium.upload);
    const std::string_view name = medium.voice ? "record" : "image";
    if (!uploaded.ok()) {
      return refused(kRetcodeOpqFailed,
                     std::string(name) + " upload failed: " + uploaded.status.describe());
    }
    const OpqUploaded& file = uploaded.value;
    if (medium.voice) {
      request.voice = OpqVoice{file.fileMd5, file.fileSize, file.fileToken};
    } else {
      request.images.push_back(OpqImage{file.fileId, file.fileMd5, file.fileSize});
    }
    if (!medium.storedFile.empty()) {
      setData(outcome.sent[medium.segment], "file",
              file.fileMd5 + (medium.voice ? ".amr" : ".image"));
    }
  }

  // One request, whatever comes back: OPQ answers sends that come too fast with a time-out
  // although they went out, so a second try would post the message twice.
  OpqResult<OpqSendReceipt> sent = context.opq.sendMessage(request);
  if (!sent.ok()) {
    std::string why = sent.status.describe();
    if (sent.status.mayHaveTakenEffect()) {
      why += ": the message may have been sent all the same; it is not sent again";
    }
    return refused(kRetcodeOpqFailed, std::move(why));
  }
  outcome.receipt = sent.value;
  return outcome;
}

LocalFile readLocalFile(const std::string& path, size_t maxBytes) {
  // A NUL (a "\u0000" in the message) would end the path early and name another file.
  if (path.find('\0') != std::string::npos) return LocalFile{{}, "the path holds a NUL"};
  LocalFile file;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; nothing but a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    file.error = std::strerror(errno);
    return file;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    file.error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    file.error = S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    file.error = "is too large (" + std::to_string(info.st_size) + " bytes, at most " +
                 std::to_string(maxBytes) + ")";
  } else {
    file.bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < file.bytes.size()) {
      const ssize_t n = ::read(fd, file.bytes.data() + done, file.bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file.error = std::strerror(errno);
        break;
      }
      if (n == 0) break;  // the file shrank while it was read
      done += static_cast<size_t>(n);
    }
    file.bytes.resize(done);
  }
  ::close(fd);
  if (!file.ok()) file.bytes.clear();
  return file;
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

bool isBase64(std::string_view text) {
  size_t padding = 0;
  for (char c : text) {
    const bool letterOrDigit =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '=') {
      ++padding;
    } else if (padding > 0 || !(letterOrDigit || c == '+' || c == '/')) {
      return false;  // a character after the padding, or none of the alphabet
    }
  }
  const size_t data = text.size() - padding;
  if (text.empty() || data % 4 == 1) return false;
  if (padding == 0) return true;
  // Padding fills the last group of four, and nothing more.
  return padding <= 2 && text.size() % 4 == 0;
}

std::string localFilePath(std::string_view afterScheme) {
  std::string utf8 = localToUtf8(afterScheme);
  std::string path = "/";
  for (size_t i = 0; i < utf8.size(); ++i) {
    int high = 0, low = 0;
    if (utf8[i] == '%' && i + 2 < utf8.size() && (high = hexDigit(utf8[i + 1])) >= 0 &&
        (low = hexDigit(utf8[i + 2])) >= 0 && (high | low) != 0) {
      path += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      path += utf8[i];
    }
  }
  return path;
}

}  // namespace bridge
