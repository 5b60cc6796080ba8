#include "store/member_cache.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bridge {
namespace {

std::unique_ptr<SectionStore> uidCache;

}  // namespace

SectionStore& memberUidCache() {
  if (uidCache == nullptr) {
    std::fprintf(stderr, "memberUidCache used outside createMemberCache()/releaseMemberCache()\n");
    std::abort();
  }
  return *uidCache;
}

std::mutex& memberCacheMutex() {
  static std::mutex mutex;
  return mutex;
}

void createMemberCache() {
  uidCache = std::make_unique<SectionStore>();
  // Nothing is loaded into the cache: an empty buffer leaves it empty.
  uidCache->loadBytes({});
}

void releaseMemberCache() { uidCache.reset(); }

}  // namespace bridge
