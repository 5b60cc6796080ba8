#include "store/bridge_store.h"

#include <filesystem>
#include <memory>

namespace bridge {

std::unique_ptr<MessageStore> openMessageStore(std::string_view dataDirectory,
                                               std::function<void(std::string_view line)> log) {
  MessageStore::Options options;
  // The store's lines say what happened and what it does about it.
  options.onFailure = [log](const std::string& error) {
    if (log) log(error);
  };
  options.onNotice = [log](const std::string& line) {
    if (log) log(line);
  };
  auto store = std::make_unique<MessageStore>(std::move(options));
  const std::filesystem::path path = std::filesystem::path(dataDirectory) / "messages.db";
  const OpenResult opened = store->open(path);
  if (!opened.persistent && log) {
    log("message store: cannot use " + path.string() + " (" + opened.error +
        "); message ids are kept in memory and forgotten at exit");
  }
  return store;
}

}  // namespace bridge
