#include "app/bridge_state.h"

#include <cstdio>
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
T& existing(const std::unique_ptr<T>& object, const char* name) {
  if (object == nullptr) {
    std::fprintf(stderr, "%s used outside createGlobals()/releaseGlobals()\n", name);
    std::abort();
  }
  return *object;
}

}  // namespace

BridgeSettings& bridgeSettings() { return settings; }

WsClient& oneBotLink() { return existing(oneBot, "OneBotLink"); }
WsClient& opqLink() { return existing(opq, "OpqLink"); }
SectionStore& memberUidCache() { return existing(uidCache, "memberUidCache"); }

void createGlobals() {
  oneBot = std::make_unique<WsClient>();
  opq = std::make_unique<WsClient>();
  uidCache = std::make_unique<SectionStore>();
  // Nothing is loaded into the cache: an empty buffer leaves it empty.
  uidCache->loadBytes({});
}

// The pointer stays set while the object's destructor runs: a routine still running on a link's
// delivery thread (the destructor waits for it) may reach the link through its accessor.
template <typename T>
void destroy(std::unique_ptr<T>& object) {
  delete object.get();
  object.release();
}

void releaseGlobals() {
  // Each object goes only once nothing that may still run uses it: OpqLink's routines send on
  // OneBotLink, OneBotLink's routines use the member cache, and every routine reads the settings.
  destroy(opq);
  destroy(oneBot);
  destroy(uidCache);
  settings = BridgeSettings{};
}

std::string runDirectory() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return executable.parent_path().string();
}

}  // namespace bridge
