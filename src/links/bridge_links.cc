#include "links/bridge_links.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bridge {
namespace {

std::unique_ptr<WsClient> oneBot;
std::unique_ptr<WsClient> opq;

WsClient& existing(const std::unique_ptr<WsClient>& link, const char* name) {
  if (link == nullptr) {
    std::fprintf(stderr, "%s used outside createLinks()/releaseLinks()\n", name);
    std::abort();
  }
  return *link;
}

// The pointer stays set while the link's destructor runs: a routine still running on its
// delivery thread (the destructor waits for it) may reach the link through its accessor.
void destroy(std::unique_ptr<WsClient>& link) {
  delete link.get();
  link.release();
}

}  // namespace

WsClient& oneBotLink() { return existing(oneBot, "OneBotLink"); }
WsClient& opqLink() { return existing(opq, "OpqLink"); }

void createLinks() {
  oneBot = std::make_unique<WsClient>();
  opq = std::make_unique<WsClient>();
}

void releaseLinks() {
  destroy(opq);
  destroy(oneBot);
}

}  // namespace bridge
