// The chat-message rows of the event table: a group, friend or temporary-chat message that OPQ
// reports (ON_EVENT_GROUP_NEW_MSG, ON_EVENT_FRIEND_NEW_MSG) becomes a OneBot message event.
//
// Pure apart from the store and the member look-up it is handed: callable from any thread.
#ifndef BRIDGE_EVENTS_MESSAGES_H_
#define BRIDGE_EVENTS_MESSAGES_H_

#include "events/event_table.h"

namespace bridge {

// The translators of the two message rows; they differ only in the kind of chat assumed when
// FromType names none (group / private). The event is written in context.format (see
// events/translate.h); the lines are the summary "收到信息:..." and, for an event without a
// message, "Content为空,判断一下:" with the whole event. forwardable: the event has a message.
// fromBot: SenderUin is the account the event is for (CurrentQQ, or the bot when the event names
// none).
//
// A message of this bot's account, its own echoed sends included (they carry the MsgRandom that
// a recall needs), goes into context.store, and the id the store gives it is the event's
// `message_id`; the same message stored again keeps its id. The store keeps the message's
// segments as segmentArrayText writes them (local text). Events of another account and events
// without a message are not stored.
//
// A group sender's role, level and title come from context.senders when it knows the member.
// sender.nickname is the QQ nickname as context.members knows it (a listing's Nick, a
// QueryUinByUid answer), else SenderNick (the name QQ shows: the card when there is one);
// sender.card is MsgHead.GroupInfo.GroupCard, which also becomes the card the member cache keeps
// for the member. A message of this bot's account marks the account online in context.account
// (OPQ has reconnected it after a lost connection).
// A group message carrying a File is a group file upload: it becomes the notice of
// groupUploadNotice (notices.h) instead, and is not stored.
EventOutcome translateGroupMessageEvent(const JsonDocument& event, const EventContext& context);
EventOutcome translateFriendMessageEvent(const JsonDocument& event, const EventContext& context);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_MESSAGES_H_
