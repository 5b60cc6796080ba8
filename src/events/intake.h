// Intake of the events OPQ pushes on OpqLink: each text frame is decoded, summarised on the
// console, translated into a OneBot message event and, when it is a message of this bot's
// account from someone else, forwarded to the OneBot application.
//
// Threads: runs on OpqLink's delivery thread, one frame at a time; keeps no state between frames.
#ifndef BRIDGE_EVENTS_INTAKE_H_
#define BRIDGE_EVENTS_INTAKE_H_

#include <string_view>

namespace bridge {

// The message routine of OpqLink. `messageType` 1 is a text frame; any other kind is ignored
// without a console line. `messageHandle` is valid until the routine returns.
void onOpqMessage(int messageType, int messageHandle);

// Steps after decoding, on one event text (code page 936, bridge escapes for what code page 936
// cannot hold): logs "转到onebot格式:" and "收到信息:", then either sends the event on OneBotLink
// or logs "Content为空,判断一下:" with the whole text. An event with a message is not sent when it
// is for another account on the same OPQ or is the bot's own message.
void handleOpqEvent(std::string_view eventText);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_INTAKE_H_
