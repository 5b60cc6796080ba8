// AccountBridges: the process's accounts, each served by a Bridge of its own (app/bridge.h),
// and what several of them share: one OPQ event link per OPQ (port), the [[ws]] and [[http]]
// servers several accounts list (onebot/shared_server.h) and one metrics server.
//
// One account is its Bridge alone, with its own OPQ link, exactly as the bridge has always
// run. With several, each OPQ link's frames are parsed once and handed to the account that
// CurrentQQ names (ON_EVENT_LOGIN_SUCCESS also by its Uin); a frame for no configured account
// is dropped. Each account's frames keep their order. While the link has a backlog, the frames
// of different accounts are handed on grouped by account (256 at most): ten applications that
// each get a tenth of the events would each have their link woken for every one, which costs
// more than the event; no frame waits when the link has nothing behind it. An OPQ that is down
// holds up only its own accounts: each link connects, fails and retries by itself, and each
// account's bridge starts at once and serves its applications (heartbeats saying it is
// offline) whatever its OPQ does.
//
// Threads: start() and stop() on the main thread, stop() only after start() returned (it is
// safe without). Each shared link's routines run on its delivery thread (or its network
// thread, inline) and call into the bridges of its accounts.
#ifndef BRIDGE_APP_ACCOUNTS_H_
#define BRIDGE_APP_ACCOUNTS_H_

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/bridge.h"
#include "core/bridge_settings.h"
#include "json/document.h"
#include "links/network_loop.h"
#include "links/ws_client.h"
#include "metrics/metrics_server.h"
#include "onebot/shared_server.h"

namespace bridge {

class AccountBridges {
 public:
  // Every account's links and servers run on `loop`, which outlives this.
  explicit AccountBridges(NetworkLoop& loop) : loop_(loop) {}
  // The shared links go first (their routines reach the bridges), then the bridges.
  ~AccountBridges();
  AccountBridges(const AccountBridges&) = delete;
  AccountBridges& operator=(const AccountBridges&) = delete;

  // Starts every account of `accounts` (never empty), in their order, then the shared servers
  // and links. False with `*problem` (UTF-8) when a server cannot listen: no OPQ link connects
  // then, though the OneBot links of the accounts started before it may have begun to, and
  // the caller stops. Once.
  bool start(std::vector<BridgeSettings> accounts, std::string* problem);

  // Stops every account (Bridge::stop, all at once): the shared links are read no more and
  // what they took runs through the intakes first, and they close last. False when some
  // account's actions were still running (see Bridge::stop): nothing may be destroyed then.
  bool stop();

 private:
  // A frame read and parsed, waiting for its account while the link has more behind it.
  struct HeldFrame {
    Bridge* account = nullptr;
    JsonDocument event;
    std::string utf8;  // the frame as it came
  };
  // One OPQ's event link and the accounts it carries.
  struct OpqLink {
    std::string port;
    std::unique_ptr<WsClient> link;
    std::unordered_map<std::string, Bridge*> accounts;  // by QQ number; fixed after start()
    std::vector<Bridge*> order;                         // the same, in the configuration's order
    // Only the link's routine touches these (its routines run one at a time):
    std::vector<HeldFrame> held;
    uint64_t routed = 0;  // messages the routine has been given, this one included
  };

  // One frame of `link` (`text` false for a binary one, which is ignored) to the account it
  // names: at once when the link has nothing more to
  // hand on, else held with the frames before it (up to kMostHeld, and at most until the end of
  // the link's run of messages), so that each account takes its share of a backlog in one run
  // and its application's link is woken once for it.
  void route(OpqLink& link, bool text, std::string_view utf8);
  // Parses one text frame and holds it for the account it names.
  void hold(OpqLink& link, std::string_view utf8);
  // Hands every held frame of `link` to its account, account by account, each in its order.
  static void flush(OpqLink& link);
  // Every account's metrics as one, each sample labelled with its account.
  MetricsSource metricsSource() const;

  NetworkLoop& loop_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<std::unique_ptr<SharedServer>> servers_;
  std::unique_ptr<MetricsServer> metricsServer_;
  // After the bridges: destroyed first, while the bridges their routines reach still live.
  std::vector<std::unique_ptr<OpqLink>> links_;
  std::atomic<bool> stopping_{false};  // the links' routines do nothing more
};

}  // namespace bridge

#endif  // BRIDGE_APP_ACCOUNTS_H_
