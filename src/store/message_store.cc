#include "store/message_store.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace bridge {
namespace {

// A WAL this long (about 4 MB) is copied back into the database after the next commit. The
// connection's own automatic checkpoint is off so that this happens on the flush thread, never
// inside a store() on the event path.
constexpr std::int64_t kCheckpointFrames = 1000;
// Rows the flush thread deletes per bound and tick: a short hold of the mutex even when a long
// downtime left a large backlog, and still well ahead of any plausible message rate.
constexpr int kPruneStep = 2000;
// Group rows are kind 2 in the SQL below: the identity indexes are partial on "kind = 2" and
// "kind <> 2", and every query that should use them repeats those terms literally.
static_assert(kGroupTarget == 2);
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  peer INTEGER NOT NULL,
  sender INTEGER NOT NULL,
  sender_nickname TEXT NOT NULL,
  msg_seq INTEGER NOT NULL,
  msg_random INTEGER NOT NULL,
  msg_time INTEGER NOT NULL,
  msg_uid INTEGER NOT NULL,
  own INTEGER NOT NULL,
  segments TEXT NOT NULL,
  kept_since INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS group_identity ON messages(group_id, msg_seq)
  WHERE kind = 2 AND msg_seq <> 0;
CREATE UNIQUE INDEX IF NOT EXISTS private_identity ON messages(peer, msg_seq, msg_random)
  WHERE kind <> 2 AND msg_seq <> 0;
CREATE INDEX IF NOT EXISTS by_age ON messages(kept_since);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
)sql";

#define BRIDGE_MESSAGE_COLUMNS                                                                  \
  "id, kind, group_id, peer, sender, sender_nickname, msg_seq, msg_random, msg_time, msg_uid, " \
  "own, segments"

std::string sqliteError(sqlite3* db, const char* step) {
  std::string text = step;
  text += ": ";
  text += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return text;
}

// Runs `sql` (one or more statements without results).
bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Resets a statement when a step is done with it, so its read lock or row ends at once.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() { sqlite3_reset(statement_); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

StoredMessage readMessage(sqlite3_stmt* statement) {
  StoredMessage message;
  message.id = static_cast<std::int32_t>(sqlite3_column_int64(statement, 0));
  message.kind = static_cast<TargetType>(sqlite3_column_int(statement, 1));
  message.group = sqlite3_column_int64(statement, 2);
  message.peer = sqlite3_column_int64(statement, 3);
  message.sender = sqlite3_column_int64(statement, 4);
  message.senderNickname = columnText(statement, 5);
  message.msgSeq = sqlite3_column_int64(statement, 6);
  message.msgRandom = sqlite3_column_int64(statement, 7);
  message.msgTime = sqlite3_column_int64(statement, 8);
  message.msgUid = sqlite3_column_int64(statement, 9);
  message.own = sqlite3_column_int(statement, 10) != 0;
  message.segments = columnText(statement, 11);
  return message;
}

// Whether a later store of the same message has something to add to `stored`.
bool fillsSomething(const StoredMessage& stored, const StoredMessage& message) {
  return (stored.sender == 0 && message.sender != 0) ||
         (stored.senderNickname.empty() && !message.senderNickname.empty()) ||
         (stored.msgRandom == 0 && message.msgRandom != 0) ||
         (stored.msgTime == 0 && message.msgTime != 0) ||
         (stored.msgUid == 0 && message.msgUid != 0) || (!stored.own && message.own) ||
         (stored.segments.empty() && !message.segments.empty());
}

// `stored` with what it lacks taken from `message`; the same as the fill-in statement does.
StoredMessage filledIn(StoredMessage stored, const StoredMessage& message) {
  if (stored.sender == 0) stored.sender = message.sender;
  if (stored.senderNickname.empty()) stored.senderNickname = message.senderNickname;
  if (stored.msgRandom == 0) stored.msgRandom = message.msgRandom;
  if (stored.msgTime == 0) stored.msgTime = message.msgTime;
  if (stored.msgUid == 0) stored.msgUid = message.msgUid;
  stored.own = stored.own || message.own;
  if (stored.segments.empty()) stored.segments = message.segments;
  return stored;
}

// Picks, among the rows that share `message`'s identity, the one that is the same message.
const AgedMessage* pickIdentityMatch(const std::vector<AgedMessage>& candidates,
                                     const StoredMessage& message) {
  // Private rows with the same (peer, MsgSeq) differ only in MsgRandom. The same MsgRandom is
  // the same message; a row still without one (stored from a send reply) is taken by the first
  // store that knows it; a store without one takes a row that has one (the echo came first).
  const bool group = message.kind == kGroupTarget;
  const AgedMessage* withoutRandom = nullptr;
  const AgedMessage* latest = nullptr;
  for (const AgedMessage& row : candidates) {
    if (group || row.message.msgRandom == message.msgRandom) return &row;
    if (row.message.msgRandom == 0) withoutRandom = &row;
    if (latest == nullptr || row.message.msgTime > latest->message.msgTime) latest = &row;
  }
  if (withoutRandom != nullptr) return withoutRandom;
  return message.msgRandom == 0 ? latest : nullptr;
}

// The rows of a bound look-up, with their age in the last column.
bool readAll(sqlite3_stmt* statement, std::vector<AgedMessage>* rows) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    rows->push_back({readMessage(statement), sqlite3_column_int64(statement, 12)});
  }
  return rc == SQLITE_DONE;
}

int onWalCommit(void* context, sqlite3*, const char*, int frames) {
  *static_cast<std::int64_t*>(context) = frames;
  return SQLITE_OK;
}

}  // namespace

// The prepared statements of the open database, made once per open.
struct MessageStore::Statements {
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* deleteById = nullptr;
  sqlite3_stmt* fillIn = nullptr;
  sqlite3_stmt* pruneByAge = nullptr;
  sqlite3_stmt* pruneOldest = nullptr;
  sqlite3_stmt* saveNextId = nullptr;

  ~Statements() {
    for (sqlite3_stmt* statement :
         {begin, commit, insert, deleteById, fillIn, pruneByAge, pruneOldest, saveNextId}) {
      sqlite3_finalize(statement);
    }
  }

  // Prepares every statement; false on the first that fails.
  bool prepare(sqlite3* db) {
    const std::pair<sqlite3_stmt**, std::string> all[] = {
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&insert, "INSERT INTO messages(" BRIDGE_MESSAGE_COLUMNS
                  ", kept_since) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"},
        {&deleteById, "DELETE FROM messages WHERE id = ?1"},
        {&fillIn,
         "UPDATE messages SET sender = IIF(sender = 0, ?2, sender),"
         " sender_nickname = IIF(sender_nickname = '', ?3, sender_nickname),"
         " msg_random = IIF(msg_random = 0, ?4, msg_random),"
         " msg_time = IIF(msg_time = 0, ?5, msg_time),"
         " msg_uid = IIF(msg_uid = 0, ?6, msg_uid),"
         " own = own OR ?7,"
         " segments = IIF(segments = '', ?8, segments),"
         " kept_since = IIF(msg_time = 0 AND ?5 <> 0, ?5, kept_since)"
         " WHERE id = ?1"},
        {&pruneByAge,
         "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE kept_since < ?1"
         " ORDER BY kept_since LIMIT ?2) RETURNING id"},
        {&pruneOldest,
         "DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY kept_since LIMIT "
         "?1) RETURNING id"},
        {&saveNextId,
         "INSERT INTO meta(key, value) VALUES('next_id', ?1)"
         " ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
    };
    for (const auto& [statement, sql] : all) {
      if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
        return false;
      }
    }
    return true;
  }
};

// A read-only connection to the file for the rows older than what memory holds. In WAL mode a
// reader sees the last commit and never waits for the writer's transaction or checkpoint.
struct MessageStore::Reader {
  sqlite3* db = nullptr;
  sqlite3_stmt* findById = nullptr;
  sqlite3_stmt* matchGroup = nullptr;
  sqlite3_stmt* matchPrivate = nullptr;

  ~Reader() {
    for (sqlite3_stmt* statement : {findById, matchGroup, matchPrivate}) {
      sqlite3_finalize(statement);
    }
    if (db != nullptr) sqlite3_close_v2(db);
  }

  bool open(const std::string& location, std::string* error) {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    const std::string select = "SELECT " BRIDGE_MESSAGE_COLUMNS ", kept_since FROM messages ";
    const std::pair<sqlite3_stmt**, std::string> all[] = {
        {&findById, select + "WHERE id = ?1"},
        {&matchGroup,
         select + "WHERE kind = 2 AND msg_seq <> 0 AND group_id = ?1 AND msg_seq = ?2"},
        {&matchPrivate, select + "WHERE kind <> 2 AND msg_seq <> 0 AND peer = ?1 AND msg_seq = ?2"},
    };
    bool ok = sqlite3_open_v2(location.c_str(), &db, flags, nullptr) == SQLITE_OK &&
              execute(db, "PRAGMA busy_timeout = 200; PRAGMA cache_size = -2048;");
    for (const auto& [statement, sql] : all) {
      ok = ok && sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
    }
    if (!ok) *error = sqliteError(db, "open for reading");
    return ok;
  }
};

MessageStore::MessageStore() : MessageStore(Options{}) {}

MessageStore::MessageStore(Options options) : options_(std::move(options)) {}

MessageStore::~MessageStore() { close(); }

OpenResult MessageStore::open(const std::filesystem::path& path) {
  std::lock_guard lifecycle(lifecycleMutex_);
  closeLocked();

  OpenResult result;
  std::unique_ptr<Reader> reader;
  std::int32_t nextId = 1;
  std::int64_t entries = 0;
  {
    std::lock_guard lock(dbMutex_);
    if (!path.empty()) {
      std::error_code ec;
      const std::filesystem::path parent = path.parent_path();
      if (!parent.empty()) std::filesystem::create_directories(parent, ec);
      if (ec) {
        result.error = "cannot create the folder " + parent.string() + ": " + ec.message();
      } else if (openDatabaseLocked(path.string(), &result.error)) {
        reader = std::make_unique<Reader>();
        result.persistent = reader->open(path.string(), &result.error);
        if (!result.persistent) {
          reader.reset();
          closeDatabaseLocked();
        }
      }
      if (!result.persistent) result.error = "message store " + path.string() + ": " + result.error;
    }
    if (!result.persistent) {
      std::string memoryError;
      if (!openDatabaseLocked(":memory:", &memoryError)) {
        if (!result.error.empty()) result.error += "; ";
        result.error += "in-memory store: " + memoryError;
      }
    }
    persistent_ = result.persistent;
    stopping_ = false;
    nextId = writtenNextId_;
    entries = entries_;
    committedSerial_ = 0;
    drainedSerial_ = 0;
  }
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    nextId_ = nextId;
    reader_ = std::move(reader);
    memoryComplete_ = entries == 0;
    keptSerial_ = 0;
  }
  flusher_ = std::thread([this] { flushLoop(); });
  return result;
}

void MessageStore::close() {
  std::lock_guard lifecycle(lifecycleMutex_);
  closeLocked();
}

void MessageStore::closeLocked() {
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(dbMutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    flusher_.join();
  }
  {
    std::lock_guard lock(dbMutex_);
    if (db_ != nullptr) {
      drainLocked();
      commitLocked();
      closeDatabaseLocked();
    }
    persistent_ = false;
    pruned_.clear();
  }
  std::lock_guard lock(mutex_);
  open_ = false;
  queue_.clear();
  reader_.reset();
  kept_.clear();
  keptOrder_.clear();
  groupIndex_.clear();
  privateIndex_.clear();
}

bool MessageStore::openDatabaseLocked(const std::string& location, std::string* error) {
  const bool inMemory = location == ":memory:";
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(location.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *error = sqliteError(db_, "open");
    closeDatabaseLocked();
    return false;
  }
  // A small page cache (2 MB) keeps the store's memory bounded whatever the table's size; the
  // WAL is trimmed back to 4 MB after each checkpoint.
  const char* settings =
      "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -2048; PRAGMA wal_autocheckpoint = 0;"
      "PRAGMA journal_size_limit = 4194304; PRAGMA busy_timeout = 200;";
  if (!execute(db_, settings)) {
    *error = sqliteError(db_, "settings");
    closeDatabaseLocked();
    return false;
  }

  sqlite3_stmt* statement = nullptr;
  int version = 0;
  std::string journalMode;
  for (const auto& [sql, out] :
       {std::pair{"PRAGMA journal_mode = WAL", 0}, {"PRAGMA user_version", 1}}) {
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
      *error = sqliteError(db_, "read the database");
      sqlite3_finalize(statement);
      closeDatabaseLocked();
      return false;
    }
    if (out == 0) journalMode = columnText(statement, 0);
    if (out == 1) version = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  if (!inMemory && journalMode != "wal") {
    *error = "cannot use WAL mode (journal mode stays \"" + journalMode + "\")";
    closeDatabaseLocked();
    return false;
  }
  if (version > kSchemaVersion) {
    *error = "made by a newer bridge (schema " + std::to_string(version) + ")";
    closeDatabaseLocked();
    return false;
  }

  // Creating the schema and writing the next id also proves the file is writable now.
  const std::string create = std::string("BEGIN IMMEDIATE;") + kSchema +
                             "PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                             "; INSERT INTO meta(key, value) VALUES('next_id', "
                             "(SELECT COALESCE(MAX(id), 0) + 1 FROM messages)) "
                             "ON CONFLICT(key) DO NOTHING; COMMIT;";
  if (!execute(db_, create.c_str())) {
    *error = sqliteError(db_, "write the database");
    closeDatabaseLocked();
    return false;
  }

  std::int64_t storedNextId = 1;
  if (sqlite3_prepare_v2(db_,
                         "SELECT (SELECT value FROM meta WHERE key = 'next_id'),"
                         " (SELECT COUNT(*) FROM messages)",
                         -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_ROW) {
    *error = sqliteError(db_, "read the next id");
    sqlite3_finalize(statement);
    closeDatabaseLocked();
    return false;
  }
  storedNextId = sqlite3_column_int64(statement, 0);
  const std::int64_t entries = sqlite3_column_int64(statement, 1);
  sqlite3_finalize(statement);

  auto statements = std::make_unique<Statements>();
  if (!statements->prepare(db_)) {
    *error = sqliteError(db_, "prepare");
    closeDatabaseLocked();
    return false;
  }
  statements_ = std::move(statements);
  sqlite3_wal_hook(db_, onWalCommit, &walFrames_);
  walFrames_ = 0;
  inTransaction_ = false;
  entries_ = entries;
  writtenNextId_ =
      storedNextId >= 1 && storedNextId <= kMaxId ? static_cast<std::int32_t>(storedNextId) : 1;
  nextIdDirty_ = false;
  return true;
}

void MessageStore::closeDatabaseLocked() {
  statements_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  inTransaction_ = false;
  entries_ = 0;
  walFrames_ = 0;
  applied_.clear();
}

bool MessageStore::failLocked(const char* step) {
  const std::string why = sqliteError(db_, step);
  if (!persistent_) return false;  // memory itself failed: nothing better to move to
  pendingFailure_ = "message store: " + why + "; going on in memory, without persistence";
  if (inTransaction_) execute(db_, "ROLLBACK");
  std::vector<Op> lost = std::move(applied_);
  closeDatabaseLocked();
  persistent_ = false;
  std::string ignored;
  openDatabaseLocked(":memory:", &ignored);
  {
    // Memory now holds all there is: nothing older is left to read.
    std::lock_guard lock(mutex_);
    reader_.reset();
    memoryComplete_ = true;
  }
  // What the rolled-back transaction held goes into memory, as later rows will.
  for (const Op& op : lost) applyLocked(op);
  return false;
}

void MessageStore::reportFailure(std::unique_lock<std::mutex>& lock) {
  if (pendingFailure_.empty()) return;
  std::string why = std::move(pendingFailure_);
  pendingFailure_.clear();
  if (!options_.onFailure) return;
  lock.unlock();
  options_.onFailure(why);
  lock.lock();
}

bool MessageStore::beginLocked() {
  if (inTransaction_) return true;
  if (db_ == nullptr) return false;
  StatementUse use(statements_->begin);
  if (sqlite3_step(use.get()) != SQLITE_DONE) return false;
  inTransaction_ = true;
  return true;
}

void MessageStore::commitLocked() {
  if (db_ == nullptr) return;
  if (inTransaction_) {
    if (nextIdDirty_) {
      StatementUse use(statements_->saveNextId);
      sqlite3_bind_int64(use.get(), 1, writtenNextId_);
      if (sqlite3_step(use.get()) != SQLITE_DONE) {
        failLocked("save the next id");
        return;
      }
    }
    if (options_.beforeCommit) options_.beforeCommit();
    StatementUse use(statements_->commit);
    if (sqlite3_step(use.get()) != SQLITE_DONE) {
      failLocked("commit");
      return;
    }
    inTransaction_ = false;
    nextIdDirty_ = false;
    applied_.clear();
  }
  // What was written is now visible to the reader: memory may let go of it, and of what the
  // database no longer holds.
  committedSerial_ = drainedSerial_;
  std::vector<std::int32_t> pruned = std::move(pruned_);
  pruned_.clear();
  std::lock_guard lock(mutex_);
  for (std::int32_t id : pruned) {
    auto kept = kept_.find(id);
    // A serial past the drain is a later store under the same id (after a wrap): keep it.
    if (kept != kept_.end() && kept->second.serial <= committedSerial_) forgetLocked(id);
  }
  trimLocked();
}

void MessageStore::drainLocked() {
  std::vector<Op> ops;
  {
    std::lock_guard lock(mutex_);
    ops.swap(queue_);
    drainedSerial_ = keptSerial_;
  }
  for (const Op& op : ops) {
    // A failed write moves the store to memory; the second pass writes the row there.
    for (int attempt = 0; attempt < 2 && db_ != nullptr; ++attempt) {
      const bool wasPersistent = persistent_;
      if (applyLocked(op) || !wasPersistent) break;
    }
  }
}

bool MessageStore::applyLocked(const Op& op) {
  if (!beginLocked()) return failLocked("begin");
  const StoredMessage& message = op.message;
  if (!op.insert) {
    StatementUse use(statements_->fillIn);
    sqlite3_stmt* s = use.get();
    sqlite3_bind_int64(s, 1, message.id);
    sqlite3_bind_int64(s, 2, message.sender);
    bindText(s, 3, message.senderNickname);
    sqlite3_bind_int64(s, 4, message.msgRandom);
    sqlite3_bind_int64(s, 5, message.msgTime);
    sqlite3_bind_int64(s, 6, message.msgUid);
    sqlite3_bind_int(s, 7, message.own ? 1 : 0);
    bindText(s, 8, message.segments);
    if (sqlite3_step(s) != SQLITE_DONE) return failLocked("fill in a stored message");
    applied_.push_back(op);
    return true;
  }
  for (int attempt = 0;; ++attempt) {
    StatementUse use(statements_->insert);
    sqlite3_stmt* s = use.get();
    sqlite3_bind_int64(s, 1, message.id);
    sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(message.kind));
    sqlite3_bind_int64(s, 3, message.group);
    sqlite3_bind_int64(s, 4, message.peer);
    sqlite3_bind_int64(s, 5, message.sender);
    bindText(s, 6, message.senderNickname);
    sqlite3_bind_int64(s, 7, message.msgSeq);
    sqlite3_bind_int64(s, 8, message.msgRandom);
    sqlite3_bind_int64(s, 9, message.msgTime);
    sqlite3_bind_int64(s, 10, message.msgUid);
    sqlite3_bind_int(s, 11, message.own ? 1 : 0);
    bindText(s, 12, message.segments);
    sqlite3_bind_int64(s, 13, op.keptSince);
    if (sqlite3_step(s) == SQLITE_DONE) break;
    // After the sequence wrapped, the id may still be held by an old entry: evict it.
    if (attempt > 0 || sqlite3_extended_errcode(db_) != SQLITE_CONSTRAINT_PRIMARYKEY) {
      return failLocked("insert");
    }
    StatementUse evict(statements_->deleteById);
    sqlite3_bind_int64(evict.get(), 1, message.id);
    if (sqlite3_step(evict.get()) != SQLITE_DONE) return failLocked("evict an old entry");
    entries_ -= sqlite3_changes(db_);
  }
  ++entries_;
  writtenNextId_ = op.nextId;
  nextIdDirty_ = true;
  applied_.push_back(op);
  return true;
}

void MessageStore::rememberLocked(const StoredMessage& message, std::int64_t keptSince) {
  const std::uint64_t serial = ++keptSerial_;
  auto [kept, added] = kept_.try_emplace(message.id);
  kept->second = {message, keptSince, serial};
  keptOrder_.emplace_back(serial, message.id);
  if (added && message.msgSeq != 0) {
    if (message.kind == kGroupTarget) {
      groupIndex_[{message.group, message.msgSeq}] = message.id;
    } else {
      privateIndex_.emplace(Key{message.peer, message.msgSeq}, message.id);
    }
  }
}

void MessageStore::forgetLocked(std::int32_t id) {
  auto kept = kept_.find(id);
  if (kept == kept_.end()) return;
  const StoredMessage& message = kept->second.message;
  if (message.msgSeq != 0) {
    if (message.kind == kGroupTarget) {
      auto entry = groupIndex_.find({message.group, message.msgSeq});
      if (entry != groupIndex_.end() && entry->second == id) groupIndex_.erase(entry);
    } else {
      auto [first, last] = privateIndex_.equal_range({message.peer, message.msgSeq});
      for (auto entry = first; entry != last; ++entry) {
        if (entry->second == id) {
          privateIndex_.erase(entry);
          break;
        }
      }
    }
  }
  kept_.erase(kept);
}

void MessageStore::trimLocked() {
  auto stale = [this](const std::pair<std::uint64_t, std::int32_t>& entry) {
    auto kept = kept_.find(entry.second);
    return kept == kept_.end() || kept->second.serial != entry.first;
  };
  // Without a reader memory is all there is (and pruning bounds it): only drop stale order.
  const bool mayForget = reader_ != nullptr;
  while (!keptOrder_.empty()) {
    if (stale(keptOrder_.front())) {
      keptOrder_.pop_front();
    } else if (mayForget && kept_.size() > static_cast<size_t>(kKeptMessages) &&
               keptOrder_.front().first <= committedSerial_) {
      forgetLocked(keptOrder_.front().second);
      keptOrder_.pop_front();
      memoryComplete_ = false;
    } else {
      break;
    }
  }
  if (keptOrder_.size() > 2 * kept_.size() + 1024) {
    std::erase_if(keptOrder_, stale);
  }
}

std::vector<AgedMessage> MessageStore::candidatesLocked(bool group, std::int64_t owner,
                                                        std::int64_t msgSeq) {
  std::vector<AgedMessage> candidates;
  const Key key{owner, msgSeq};
  if (group) {
    auto entry = groupIndex_.find(key);
    if (entry != groupIndex_.end()) {
      const Kept& kept = kept_.at(entry->second);
      candidates.push_back({kept.message, kept.keptSince});
      return candidates;  // an identity names one group message
    }
  } else {
    auto [first, last] = privateIndex_.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
      const Kept& kept = kept_.at(entry->second);
      candidates.push_back({kept.message, kept.keptSince});
    }
  }
  if (memoryComplete_ || reader_ == nullptr) return candidates;
  std::vector<AgedMessage> older;
  StatementUse use(group ? reader_->matchGroup : reader_->matchPrivate);
  sqlite3_bind_int64(use.get(), 1, owner);
  sqlite3_bind_int64(use.get(), 2, msgSeq);
  readAll(use.get(), &older);
  for (AgedMessage& row : older) {
    // An id memory holds names what memory says (a later fill-in, or a new message after a wrap).
    if (kept_.count(row.message.id) == 0) candidates.push_back(std::move(row));
  }
  return candidates;
}

StoreResult MessageStore::store(const StoredMessage& message) {
  std::lock_guard lock(mutex_);
  if (!open_) return {};
  if (message.msgSeq != 0) {
    const bool group = message.kind == kGroupTarget;
    const std::vector<AgedMessage> candidates =
        candidatesLocked(group, group ? message.group : message.peer, message.msgSeq);
    if (const AgedMessage* match = pickIdentityMatch(candidates, message)) {
      if (fillsSomething(match->message, message)) {
        std::int64_t keptSince = match->keptSince;
        if (match->message.msgTime == 0 && message.msgTime != 0) keptSince = message.msgTime;
        rememberLocked(filledIn(match->message, message), keptSince);
        Op op;
        op.insert = false;
        op.message = message;
        op.message.id = match->message.id;
        queue_.push_back(std::move(op));
      }
      return {match->message.id, true};
    }
  }

  const std::int32_t id = nextId_;
  nextId_ = id == kMaxId ? 1 : id + 1;
  Op op;
  op.message = message;
  op.message.id = id;
  op.keptSince = message.msgTime != 0 ? message.msgTime : nowSeconds();
  op.nextId = nextId_;
  forgetLocked(id);  // after a wrap: the entry that held the id is evicted
  rememberLocked(op.message, op.keptSince);
  queue_.push_back(std::move(op));
  // Without the writer's mutex: a wake-up that comes as the writer starts waiting is lost, and
  // its tick comes instead.
  if (queue_.size() == kWakeQueued) {
    drainWanted_ = true;
    wake_.notify_one();
  }
  return {id, false};
}

std::optional<StoredMessage> MessageStore::find(std::int32_t id) {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  auto kept = kept_.find(id);
  if (kept != kept_.end()) return kept->second.message;
  if (memoryComplete_ || reader_ == nullptr) return std::nullopt;
  std::vector<AgedMessage> rows;
  StatementUse use(reader_->findById);
  sqlite3_bind_int64(use.get(), 1, id);
  if (!readAll(use.get(), &rows) || rows.empty()) return std::nullopt;
  return std::move(rows.front().message);
}

std::optional<StoredMessage> MessageStore::findGroupMessage(std::int64_t group,
                                                            std::int64_t msgSeq) {
  std::lock_guard lock(mutex_);
  if (!open_ || msgSeq == 0) return std::nullopt;
  std::vector<AgedMessage> candidates = candidatesLocked(true, group, msgSeq);
  if (candidates.empty()) return std::nullopt;
  return std::move(candidates.front().message);
}

std::optional<StoredMessage> MessageStore::findPrivateMessage(std::int64_t peer,
                                                              std::int64_t msgSeq) {
  std::lock_guard lock(mutex_);
  if (!open_ || msgSeq == 0) return std::nullopt;
  std::vector<AgedMessage> candidates = candidatesLocked(false, peer, msgSeq);
  const AgedMessage* latest = nullptr;
  for (const AgedMessage& row : candidates) {
    if (latest == nullptr || row.message.msgTime > latest->message.msgTime) latest = &row;
  }
  if (latest == nullptr) return std::nullopt;
  return latest->message;
}

void MessageStore::flush() {
  std::unique_lock lock(dbMutex_);
  drainLocked();
  commitLocked();
  reportFailure(lock);
}

void MessageStore::prune() {
  std::unique_lock lock(dbMutex_);
  drainLocked();
  while (db_ != nullptr && pruneStepLocked(kPruneStep)) {
  }
  // Committed, so that memory lets go of the pruned entries too.
  commitLocked();
  reportFailure(lock);
}

bool MessageStore::persistent() {
  std::unique_lock lock(dbMutex_);
  drainLocked();
  reportFailure(lock);
  return persistent_;
}

std::int64_t MessageStore::size() {
  std::unique_lock lock(dbMutex_);
  drainLocked();
  reportFailure(lock);
  return entries_;
}

std::int64_t MessageStore::maxEntriesLocked() const {
  return persistent_ ? options_.maxEntries : std::min(options_.maxEntries, kInMemoryMaxEntries);
}

bool MessageStore::deleteReturningLocked(sqlite3_stmt* statement, const char* step, int* deleted) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    pruned_.push_back(static_cast<std::int32_t>(sqlite3_column_int64(statement, 0)));
  }
  if (rc != SQLITE_DONE) return failLocked(step);
  *deleted = sqlite3_changes(db_);
  entries_ -= *deleted;
  return true;
}

bool MessageStore::pruneStepLocked(int limit) {
  if (!beginLocked()) return failLocked("begin");
  int deleted = 0;
  {
    StatementUse use(statements_->pruneByAge);
    sqlite3_bind_int64(use.get(), 1, nowSeconds() - options_.maxAge.count());
    sqlite3_bind_int(use.get(), 2, limit);
    if (!deleteReturningLocked(use.get(), "drop old entries", &deleted)) return false;
  }
  const std::int64_t excess = entries_ - maxEntriesLocked();
  if (excess > 0) {
    StatementUse use(statements_->pruneOldest);
    sqlite3_bind_int64(use.get(), 1, std::min<std::int64_t>(excess, limit));
    int oldest = 0;
    if (!deleteReturningLocked(use.get(), "drop the oldest entries", &oldest)) return false;
  }
  return deleted == limit || entries_ > maxEntriesLocked();
}

std::int64_t MessageStore::nowSeconds() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void MessageStore::flushLoop() {
  pthread_setname_np(pthread_self(), "message-store");
  std::unique_lock lock(dbMutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.flushInterval,
                   [this] { return stopping_ || drainWanted_.exchange(false); });
    if (stopping_ || db_ == nullptr) continue;
    drainLocked();
    pruneStepLocked(kPruneStep);
    commitLocked();
    // Right after a commit no transaction is open, so a passive checkpoint copies the whole WAL
    // and the next transaction starts it over from the beginning. Only the writer's mutex is
    // held: store() and the look-ups go on meanwhile.
    if (db_ != nullptr && !inTransaction_ && walFrames_ >= kCheckpointFrames) {
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      walFrames_ = 0;
    }
    reportFailure(lock);
  }
}

}  // namespace bridge
