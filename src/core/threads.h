// Every thread the bridge starts, by the name it carries (as `top -H`, `ps -L` and debuggers
// show it; at most 15 bytes) and its role. Each is started and joined by the object named here;
// no other thread exists, apart from the main thread (start-up, the wait for a stop, the stop).
//
//   the process's network loop (NetworkLoop, links/network_loop.h; made by app/main.cc, shared
//   by every account's links, servers and supervision; a WsClient or NetServer made alone, in
//   tests and tools, makes a loop of its own):
//     kWsNetwork      "ws-net"         the io_context of every WsClient and NetServer (each
//                                      connection in its own strand): connects, accepts,
//                                      handshakes, reads, writes, the servers' routines; the
//                                      supervision's rounds (heartbeats, the sign-in schedule)
//   per link (WsClient, links/ws_client.h; the account's OneBotLink and OpqLink, and each
//   reverse WebSocket client of another way):
//     kWsDelivery     "ws-delivery"    the link's routines, in the order their events happened;
//                                      started by an event, ends after 10 s without one
//   per HTTP POST way (HttpPostSession, onebot/http_post_session.h):
//     kHttpPost       "http-post"      posts the way's events, one at a time, in order
//   the actions (ActionRunner, actions/action_runner.h):
//     kActions        "actions-N"      runs actions and the daily sign-in: --action-workers of
//                                      them (4) at all times, more while actions wait on OPQ,
//                                      up to its bound; those end after 10 s idle
//   the send queue (SendQueue, actions/send_queue.h; started by the first send it queues):
//     kSendPacer      "send-pacer"     waits for [rate_limit]'s tokens and hands each queued
//                                      send to the actions as its token comes
//   the event intake (events/; pools started on demand, whose threads end after 10 s idle):
//     kUinLookup      "uin-lookup"     asks OPQ for the QQ numbers of Uids (UinResolver)
//     kMemberRefresh  "member-refresh" lists groups for their members' roles (SenderDirectory)
//   the message store (MessageStore, store/message_store.h):
//     kMessageStore   "message-store"  writes, commits, checkpoints and prunes
//   the metrics' server of [metrics] (MetricsServer, metrics/metrics_server.h), whose NetServer
//   is on the network loop:
//     kMetrics        "metrics"        collects the metrics and the health for each request
//   the console log (core/console_log.h):
//     kConsoleWriter  "console-writer" writes the log's lines in batches, to the console and
//                                      the log file
//   the bridge (app/):
//     kLinkBinder     "link-binder"    binds the links' routines at start-up, then ends
//     kStopDeadline   "stop-deadline"  ends the process when a stop takes too long
#ifndef BRIDGE_CORE_THREADS_H_
#define BRIDGE_CORE_THREADS_H_

#include <string_view>

namespace bridge::threads {

inline constexpr std::string_view kWsNetwork = "ws-net";
inline constexpr std::string_view kWsDelivery = "ws-delivery";
inline constexpr std::string_view kHttpPost = "http-post";
inline constexpr std::string_view kActions = "actions-";  // followed by the worker's number
inline constexpr std::string_view kSendPacer = "send-pacer";
inline constexpr std::string_view kUinLookup = "uin-lookup";
inline constexpr std::string_view kMemberRefresh = "member-refresh";
inline constexpr std::string_view kMessageStore = "message-store";
inline constexpr std::string_view kMetrics = "metrics";
inline constexpr std::string_view kConsoleWriter = "console-writer";
inline constexpr std::string_view kLinkBinder = "link-binder";
inline constexpr std::string_view kStopDeadline = "stop-deadline";

// Names the calling thread (cut to 15 bytes, the system's limit).
void nameThisThread(std::string_view name);

}  // namespace bridge::threads

#endif  // BRIDGE_CORE_THREADS_H_
