// The routines every link of the process gets besides its own: one console line per change of
// its health (onebot/link_health.h) and the notices of what it repaired in what a peer sent.
// Shared by each account's bridge and the OPQ links several accounts share.
//
// Threads: the routines run on the link's delivery thread; `say` must be callable from it.
#ifndef BRIDGE_APP_LINK_ROUTINES_H_
#define BRIDGE_APP_LINK_ROUTINES_H_

#include <functional>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "links/ws_client.h"

namespace bridge {

// Writes one console line at a level (naming the account when several run).
using SayRoutine = std::function<void(LogLevel, std::string_view)>;

struct LinkRoutines {
  WsClient::EventRoutine connected, connectFailed, disconnected;
};

// The three routines for `link` (which must outlive them), named `name` in its lines, with
// `connected` and `connectFailed` called after the line of each; `explainedUrl` non-empty adds
// the likely causes of a refused OneBot handshake. The link's notice routine is set here.
LinkRoutines withHealthLog(WsClient& link, const std::string& name, std::string_view explainedUrl,
                           WsClient::EventRoutine connected, WsClient::EventRoutine connectFailed,
                           SayRoutine say);

}  // namespace bridge

#endif  // BRIDGE_APP_LINK_ROUTINES_H_
