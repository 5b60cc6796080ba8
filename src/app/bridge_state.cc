#include "app/bridge_state.h"

#include "store/bridge_store.h"

namespace bridge {

void createGlobals() {
  createLinks();
  createMemberCache();
}

void releaseGlobals() {
  releaseLinks();
  releaseMessageStore();
  releaseMemberCache();
  bridgeSettings() = BridgeSettings{};
}

}  // namespace bridge
