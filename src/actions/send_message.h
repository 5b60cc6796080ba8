// Message sending: delivers one chat message, given as CQ-code text, to a QQ friend or group
// through OPQ's HTTP API.
//
// Media codes are picked out of the text pass by pass (mentions, local-file images, Base64
// images, http and https images, Base64 voice), each medium is uploaded with "PicUp.DataUp",
// every recognised code is removed, and one "MessageSvc.PbSendMsg" request carries what is left
// together with the uploaded images and the last voice clip.
//
// Thread behaviour: sendOpqMessage shares nothing but the OPQ client, which any thread may use,
// so the OneBot action thread and the supervision thread may call it at the same time. It blocks
// until every upload and the send request have been answered or have failed.
#ifndef BRIDGE_ACTIONS_SEND_MESSAGE_H_
#define BRIDGE_ACTIONS_SEND_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opq/opq_client.h"

namespace bridge {

// What OPQ made of a send request. accepted is set only when OPQ answered with
// "CgiBaseResponse.Ret" 0; errorText otherwise says what failed (OpqStatus::describe: OPQ's
// ErrMsg, or "OPQ did not answer" and the like).
struct OpqSendResult {
  bool accepted = false;
  int64_t msgSeq = 0;
  int64_t msgTime = 0;
  std::string errorText;
};

// Sends message (CQ-code text in the local code page; may hold \uXXXX escapes and CR LF) as a
// private message to userId when targetType is 1, otherwise as a group message to groupId, for
// the account `opq` acts for. Uploads run one after another before the send request; a failed
// upload leaves empty values in its entry and the message is still sent. Never throws.
OpqSendResult sendOpqMessage(OpqClient& opq, int targetType, std::string_view groupId,
                             std::string_view userId, std::string_view message);

// The values between leftMarker and the first rightMarker after it, scanning from the start;
// each next search for leftMarker starts right after the previous one. Case-sensitive; stops
// when either marker is missing.
std::vector<std::string> collectBetween(std::string_view text, std::string_view leftMarker,
                                        std::string_view rightMarker);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks); empty input gives "".
std::string base64Encode(std::string_view bytes);

// The file system path named by the text after "file:///" in an image code: on this system a
// file URL's path starts at the root, and percent-escapes are decoded ("tmp/a%20b.png" names
// "/tmp/a b.png"). The input is local text; the result is the UTF-8 path.
std::string localFilePath(std::string_view afterScheme);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_SEND_MESSAGE_H_
