#include "store/bridge_store.h"

#include <atomic>
#include <filesystem>
#include <memory>

namespace bridge {
namespace {

std::unique_ptr<MessageStore> g_store;
std::atomic<MessageStore*> g_current{nullptr};

}  // namespace

MessageStore* messageStore() { return g_current.load(std::memory_order_acquire); }

void openMessageStore(std::string_view dataDirectory,
                      std::function<void(std::string_view line)> log) {
  releaseMessageStore();
  MessageStore::Options options;
  // The store's lines say what happened and what it does about it.
  options.onFailure = [log](const std::string& error) {
    if (log) log(error);
  };
  options.onNotice = [log](const std::string& line) {
    if (log) log(line);
  };
  g_store = std::make_unique<MessageStore>(std::move(options));
  const std::filesystem::path path = std::filesystem::path(dataDirectory) / "messages.db";
  const OpenResult opened = g_store->open(path);
  if (!opened.persistent && log) {
    log("message store: cannot use " + path.string() + " (" + opened.error +
        "); message ids are kept in memory and forgotten at exit");
  }
  g_current.store(g_store.get(), std::memory_order_release);
}

void releaseMessageStore() {
  g_current.store(nullptr, std::memory_order_release);
  g_store.reset();
}

}  // namespace bridge
