#include "app/bridge_state.h"

namespace bridge {

void createGlobals() {
  createLinks();
  createMemberCache();
}

void releaseGlobals() {
  releaseLinks();
  releaseMemberCache();
  bridgeSettings() = BridgeSettings{};
}

}  // namespace bridge
