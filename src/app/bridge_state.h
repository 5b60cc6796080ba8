// The process-wide objects of the bridge, created and released in one place: the two links, the
// member cache, the message store, the event intake, the OPQ client and the action context that
// hands them to the actions (the settings live in core/, the links in links/, the cache and the
// store in store/, the intake in events/). The store is opened by the start-up routine, once the
// settings say where; the OPQ client is made then too.
//
// Threads: create and release run on the main thread, before any connection starts and after
// the bridge has been told to stop. The accessors may be used from any thread in between.
#ifndef BRIDGE_APP_BRIDGE_STATE_H_
#define BRIDGE_APP_BRIDGE_STATE_H_

#include <chrono>

#include "actions/action_context.h"
#include "actions/dispatcher.h"
#include "core/bridge_settings.h"
#include "events/intake.h"
#include "links/bridge_links.h"
#include "opq/opq_client.h"
#include "store/member_cache.h"

namespace bridge {

// Creates OneBotLink, then OpqLink (both unconnected), then the empty member cache.
void createGlobals();
// Creates the OPQ client for the settings' port and account (once they are read), the action
// context over it, the member cache and the store, the event intake over the same, and the action
// dispatcher with its workers. Failed OPQ calls are logged on the console.
void createOpqClient(const BridgeSettings& settings);
// Releases the links (each ends its connection and waits for its routines, which may use the
// intake, the store, the cache and the client), then the intake, the store, the client and the
// cache, then resets the settings. Safe when they were never created.
void releaseGlobals();

// Makes the sessions of every way in settings.ways beside OneBotLink's (which carries the
// first Universal reverse WebSocket) and starts them: clients connect, servers listen. False
// with `*problem` set when a server cannot listen (a port in use). After createOpqClient.
bool startOneBotWays(const BridgeSettings& settings, std::string* problem);
// Ends every way of startOneBotWays: what the HTTP POST ways hold gets at most `limit`, the
// clients' closing handshakes the same; servers end their connections. Main thread, at the stop.
void stopOneBotWays(std::chrono::milliseconds limit);

// Stops the action workers: no more actions start, running ones get at most `deadline` (the
// shutdown gives them 2 s). False when some were still running; what they use is then not
// released. Main thread, before releaseGlobals().
bool stopActions(std::chrono::milliseconds deadline);

// The process's objects; aborts when used outside their span.
ActionDispatcher& actionDispatcher();
// The counters get_status reports; the whole process's life.
BridgeStats& bridgeStats();
MemberCache& memberCache();
OpqClient& opqClient();
ActionContext& actionContext();

}  // namespace bridge

#endif  // BRIDGE_APP_BRIDGE_STATE_H_
