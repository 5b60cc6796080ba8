// memberUidCache: member QQ number to OPQ Uid ("u_…"), filled from OPQ's member lists and read by
// the member operations, which name members by Uid.
//
// Threads: the cache exists between createMemberCache() and releaseMemberCache(), both on the
// main thread. SectionStore itself is not thread-safe: every use of memberUidCache() must hold
// memberCacheMutex().
#ifndef BRIDGE_STORE_MEMBER_CACHE_H_
#define BRIDGE_STORE_MEMBER_CACHE_H_

#include <mutex>

#include "json/section_store.h"

namespace bridge {

// Sections are group numbers, keys member QQ numbers, values Uids. Aborts outside its span.
SectionStore& memberUidCache();
std::mutex& memberCacheMutex();

void createMemberCache();
void releaseMemberCache();

}  // namespace bridge

#endif  // BRIDGE_STORE_MEMBER_CACHE_H_
