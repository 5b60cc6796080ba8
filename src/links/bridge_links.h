// The process's two links: OneBotLink to the OneBot application, OpqLink to OPQ's event
// WebSocket.
//
// Threads: createLinks() and releaseLinks() run on the main thread, before any connection starts
// and after the bridge has been told to stop. Between them the links may be used from any thread
// (see links/ws_client.h).
#ifndef BRIDGE_LINKS_BRIDGE_LINKS_H_
#define BRIDGE_LINKS_BRIDGE_LINKS_H_

#include "links/ws_client.h"

namespace bridge {

// The links exist between createLinks() and releaseLinks(); calling an accessor outside that
// span is a programming error (it aborts).
WsClient& oneBotLink();
WsClient& opqLink();

// Creates OneBotLink, then OpqLink, both unconnected.
void createLinks();
// Destroys OpqLink, then OneBotLink (each ends its connection and waits for its routines):
// OpqLink's routines send on OneBotLink. Safe to call when they were never created or are gone.
void releaseLinks();

}  // namespace bridge

#endif  // BRIDGE_LINKS_BRIDGE_LINKS_H_
