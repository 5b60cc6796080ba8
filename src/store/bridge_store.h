// The process's message store: the one MessageStore behind every OneBot message id.
//
// Threads: openMessageStore() and releaseMessageStore() run on the main thread, before any
// connection starts and after the links are gone. messageStore() may be called from any thread;
// the store itself is thread-safe.
#ifndef BRIDGE_STORE_BRIDGE_STORE_H_
#define BRIDGE_STORE_BRIDGE_STORE_H_

#include <functional>
#include <string>
#include <string_view>

#include "store/message_store.h"

namespace bridge {

// The process's store; nullptr before openMessageStore() and after releaseMessageStore(), so
// callers (and unit tests that never open one) go on without message ids from it.
MessageStore* messageStore();

// Opens the store at dataDirectory + "/messages.db" (its next id kept beside it in
// "messages.next-id"). When the file cannot be used the store runs in memory: `log` gets one
// line saying why, and ids are still handed out. Later failures (a disk that fills up) are told
// through `log` once as well, and so is the file deleted or replaced while the bridge runs (the
// store goes on in a new file, with the same sequence of ids).
void openMessageStore(std::string_view dataDirectory,
                      std::function<void(std::string_view line)> log);
void releaseMessageStore();

}  // namespace bridge

#endif  // BRIDGE_STORE_BRIDGE_STORE_H_
