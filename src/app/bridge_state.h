// The process-wide objects of the bridge, created and released in one place: the two links, the
// member cache, the message store and the event intake (the settings live in core/, the links in
// links/, the cache and the store in store/, the intake in events/). The store is opened by the
// start-up routine, once the settings say where.
//
// Threads: both run on the main thread, before any connection starts and after the bridge has
// been told to stop.
#ifndef BRIDGE_APP_BRIDGE_STATE_H_
#define BRIDGE_APP_BRIDGE_STATE_H_

#include "core/bridge_settings.h"
#include "events/intake.h"
#include "links/bridge_links.h"
#include "store/member_cache.h"

namespace bridge {

// Creates OneBotLink, then OpqLink (both unconnected), then the empty member cache, then the
// event intake.
void createGlobals();
// Releases the links (each ends its connection and waits for its routines, which may use the
// intake, the store and the cache), then the intake, the store and the cache, then resets the
// settings. Safe when they were never created.
void releaseGlobals();

}  // namespace bridge

#endif  // BRIDGE_APP_BRIDGE_STATE_H_
