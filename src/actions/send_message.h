// Message sending: a OneBot message (CQ-code text, a segment array or one segment) turned into
// one OPQ send request, with every segment carried or the whole send refused.
//
//   text          the text, into Content
//   at            "@Nick " into Content at the segment's place (without the blank when the
//                 text after it begins with one) and {Uin, Nick} into AtUinLists;
//                 Nick is the member's card or nickname from the member cache (a group it has
//                 no fresh listing of is listed first), else the number;
//                 qq "all" is Uin 0 with "@全体成员"
//   face          "[表情N]" into Content
//   reply         ReplyTo {MsgSeq, MsgTime, MsgUid} of the stored message with that id; an id the
//                 store does not know refuses the send
//   image, record file:// (a regular file on this machine, read here: at most 30 MiB for an
//                 image, 10 MiB for a voice clip), http(s):// (OPQ fetches it), base64://;
//                 uploaded with PicUp.DataUp before the send; one voice clip per message;
//                 base64:// data that is not Base64 refuses the send (retcode 100)
//   xml, json     the payload as Content with SubMsgType 12 / 51, alone in its message
// Any other type refuses the send with retcode 100 naming the type. A local file that cannot be
// read, or an upload that fails, refuses it with a message naming the media; in every refusal
// nothing is sent.
//
// Thread behaviour: any thread; blocks on the uploads and the send.
#ifndef BRIDGE_ACTIONS_SEND_MESSAGE_H_
#define BRIDGE_ACTIONS_SEND_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_context.h"
#include "actions/replies.h"
#include "core/enums.h"
#include "json/document.h"
#include "message/segments.h"

namespace bridge {

inline constexpr size_t kMaxImageBytes = 30 * 1024 * 1024;
inline constexpr size_t kMaxVoiceBytes = 10 * 1024 * 1024;

// Where a message goes: a group, a friend, or (kTemporaryTarget) a group member in a temporary
// chat of `group`.
struct SendTarget {
  TargetType kind = kGroupTarget;
  int64_t to = 0;     // the group, or the user
  int64_t group = 0;  // kTemporaryTarget: the group the chat started in
};

struct SendOutcome {
  ActionReply reply;  // failed when the message was not sent; else ok without data
  OpqSendReceipt receipt;
  // The message as it went out, for the store (Base64 data replaced by the uploaded file's name).
  std::vector<MessageSegment> sent;
};

// Sends `segments` to `target`; see the table above.
SendOutcome sendSegments(ActionContext& context, const SendTarget& target,
                         const std::vector<MessageSegment>& segments);

// A local file read for upload; error (local text) says why not.
struct LocalFile {
  std::string bytes;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Reads the regular file at `path` (UTF-8), opened without blocking (a FIFO or a device never
// holds the caller), refusing anything that is no regular file or is larger than maxBytes, and
// a path that holds a NUL.
LocalFile readLocalFile(const std::string& path, size_t maxBytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks); empty input gives "".
std::string base64Encode(std::string_view bytes);

// Whether `text` is standard Base64: RFC 4648's alphabet, no blanks or line breaks, and either
// "=" padding that fills the last group of four or none (a last group of two or three). The
// empty text is not. A base64:// medium that is not is refused; one without padding is padded
// before the upload.
bool isBase64(std::string_view text);

// The file system path named by the text after "file:///" in an image code: on this system a
// file URL's path starts at the root, and percent-escapes are decoded ("tmp/a%20b.png" names
// "/tmp/a b.png") except "%00", which stays as written: a NUL would end the path early.
// The input is local text; the result is the UTF-8 path.
std::string localFilePath(std::string_view afterScheme);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_SEND_MESSAGE_H_
