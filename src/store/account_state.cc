#include "store/account_state.h"

#include <utility>

namespace bridge {

void AccountState::loggedIn(std::string nickname) {
  std::lock_guard lock(mu_);
  online_ = true;
  if (!nickname.empty()) nickname_ = std::move(nickname);
}

void AccountState::wentOffline() {
  std::lock_guard lock(mu_);
  online_ = false;
}

void AccountState::sawMessage() {
  std::lock_guard lock(mu_);
  online_ = true;
}

bool AccountState::online() const {
  std::lock_guard lock(mu_);
  return online_;
}

std::string AccountState::nickname() const {
  std::lock_guard lock(mu_);
  return nickname_;
}


}  // namespace bridge
