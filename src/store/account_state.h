// AccountState: what OPQ has said about the bot account's own login. OPQ reports a login
// (ON_EVENT_LOGIN_SUCCESS, with the account's nickname) and a lost connection to QQ
// (ON_EVENT_NETWORK_CHANGE); the events write them here, the heartbeat reads `online` and
// get_login_info may read the nickname.
//
// A bridge started while the account is already logged in hears no login event, so the account
// counts as online until OPQ says otherwise, and the nickname is empty until a login names it.
// After a lost connection OPQ reconnects by itself ("Will ReConnect After:…") and may report no
// login for it: a message event for the account counts as back online too (sawMessage).
//
// Threads: every member may be called from any thread at once (one mutex).
#ifndef BRIDGE_STORE_ACCOUNT_STATE_H_
#define BRIDGE_STORE_ACCOUNT_STATE_H_

#include <mutex>
#include <string>

namespace bridge {

class AccountState {
 public:
  // The account logged in (again); `nickname` (local text) empty keeps the one known.
  void loggedIn(std::string nickname);
  // The account lost its connection to QQ; OPQ will log it in again.
  void wentOffline();
  // OPQ reported a message for the account: it is connected to QQ (again).
  void sawMessage();

  bool online() const;
  std::string nickname() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_:
  bool online_ = true;
  std::string nickname_;
};

}  // namespace bridge

#endif  // BRIDGE_STORE_ACCOUNT_STATE_H_
