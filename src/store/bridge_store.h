// The bridge's message store: the one MessageStore behind every OneBot message id of an account,
// opened in its data directory.
//
// Threads: openMessageStore() runs on the main thread, before any connection starts; the store
// itself is thread-safe.
#ifndef BRIDGE_STORE_BRIDGE_STORE_H_
#define BRIDGE_STORE_BRIDGE_STORE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/message_store.h"

namespace bridge {

// Opens the store at dataDirectory + "/messages.db" (its next id kept beside it in
// "messages.next-id"). When the file cannot be used the store runs in memory: `log` gets one
// line saying why, and ids are still handed out. Later failures (a disk that fills up) are told
// through `log` once as well, and so is the file deleted or replaced while the bridge runs (the
// store goes on in a new file, with the same sequence of ids).
std::unique_ptr<MessageStore> openMessageStore(std::string_view dataDirectory,
                                               std::function<void(std::string_view line)> log);

}  // namespace bridge

#endif  // BRIDGE_STORE_BRIDGE_STORE_H_
