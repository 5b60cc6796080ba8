#include "app/bridge_state.h"

#include "store/bridge_store.h"

namespace bridge {

void createGlobals() {
  createLinks();
  createMemberCache();
  createEventIntake();
}

void releaseGlobals() {
  releaseLinks();
  releaseEventIntake();
  releaseMessageStore();
  releaseMemberCache();
  bridgeSettings() = BridgeSettings{};
}

}  // namespace bridge
