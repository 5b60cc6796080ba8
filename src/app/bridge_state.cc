#include "app/bridge_state.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace bridge {
namespace {

BridgeSettings settings;
std::unique_ptr<WsClient> oneBot;
std::unique_ptr<WsClient> opq;
std::unique_ptr<SectionStore> uidCache;

template <typename T>
T& existing(const std::unique_ptr<T>& object) {
  if (object == nullptr) std::abort();
  return *object;
}

}  // namespace

BridgeSettings& bridgeSettings() { return settings; }

WsClient& oneBotLink() { return existing(oneBot); }
WsClient& opqLink() { return existing(opq); }
SectionStore& memberUidCache() { return existing(uidCache); }

void createGlobals() {
  oneBot = std::make_unique<WsClient>();
  opq = std::make_unique<WsClient>();
  uidCache = std::make_unique<SectionStore>();
  // Nothing is loaded into the cache: an empty buffer leaves it empty.
  uidCache->loadBytes({});
}

void releaseGlobals() {
  settings = BridgeSettings{};
  oneBot.reset();
  opq.reset();
  uidCache.reset();
}

std::string runDirectory() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return executable.parent_path().string();
}

}  // namespace bridge
