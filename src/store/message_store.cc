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

// What an identity match needs to know of the stored row to fill in its unknown fields.
constexpr const char* kMatchColumns =
    "id, sender, sender_nickname = '', msg_random, msg_time, msg_uid, own, segments = ''";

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

// The fields of a stored row that a later store of the same message may fill in.
struct MatchedRow {
  std::int32_t id = 0;
  std::int64_t sender = 0;
  bool nicknameEmpty = false;
  std::int64_t msgRandom = 0;
  std::int64_t msgTime = 0;
  std::int64_t msgUid = 0;
  bool own = false;
  bool segmentsEmpty = false;
};

MatchedRow readMatchedRow(sqlite3_stmt* statement) {
  MatchedRow row;
  row.id = static_cast<std::int32_t>(sqlite3_column_int64(statement, 0));
  row.sender = sqlite3_column_int64(statement, 1);
  row.nicknameEmpty = sqlite3_column_int(statement, 2) != 0;
  row.msgRandom = sqlite3_column_int64(statement, 3);
  row.msgTime = sqlite3_column_int64(statement, 4);
  row.msgUid = sqlite3_column_int64(statement, 5);
  row.own = sqlite3_column_int(statement, 6) != 0;
  row.segmentsEmpty = sqlite3_column_int(statement, 7) != 0;
  return row;
}

bool fillsSomething(const MatchedRow& row, const StoredMessage& message) {
  return (row.sender == 0 && message.sender != 0) ||
         (row.nicknameEmpty && !message.senderNickname.empty()) ||
         (row.msgRandom == 0 && message.msgRandom != 0) ||
         (row.msgTime == 0 && message.msgTime != 0) || (row.msgUid == 0 && message.msgUid != 0) ||
         (!row.own && message.own) || (row.segmentsEmpty && !message.segments.empty());
}

// Reads the rows that share `message`'s identity from `statement` (bound and ready) and picks
// the one that is the same message; the SQLite result code of the reading.
int pickIdentityMatch(sqlite3_stmt* statement, const StoredMessage& message,
                      std::optional<MatchedRow>* match) {
  // Private rows with the same (peer, MsgSeq) differ only in MsgRandom. The same MsgRandom is
  // the same message; a row still without one (stored from a send reply) is taken by the first
  // store that knows it; a store without one takes a row that has one (the echo came first).
  const bool group = message.kind == kGroupTarget;
  std::optional<MatchedRow> withoutRandom;
  std::optional<MatchedRow> latest;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    MatchedRow row = readMatchedRow(statement);
    if (group || row.msgRandom == message.msgRandom) {
      *match = row;
      return SQLITE_DONE;
    }
    if (row.msgRandom == 0) withoutRandom = row;
    if (!latest || row.msgTime > latest->msgTime) latest = row;
  }
  if (withoutRandom) {
    *match = withoutRandom;
  } else if (message.msgRandom == 0) {
    *match = latest;
  }
  return rc;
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

// The first row of a bound look-up, or nothing.
std::optional<StoredMessage> findOne(sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_ROW) return std::nullopt;
  return readMessage(statement);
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
  sqlite3_stmt* matchGroup = nullptr;
  sqlite3_stmt* matchPrivate = nullptr;
  sqlite3_stmt* fillIn = nullptr;
  sqlite3_stmt* findById = nullptr;
  sqlite3_stmt* findGroup = nullptr;
  sqlite3_stmt* findPrivate = nullptr;
  sqlite3_stmt* pruneByAge = nullptr;
  sqlite3_stmt* pruneOldest = nullptr;
  sqlite3_stmt* saveNextId = nullptr;

  ~Statements() {
    for (sqlite3_stmt* statement :
         {begin, commit, insert, deleteById, matchGroup, matchPrivate, fillIn, findById, findGroup,
          findPrivate, pruneByAge, pruneOldest, saveNextId}) {
      sqlite3_finalize(statement);
    }
  }

  // Prepares every statement; false on the first that fails.
  bool prepare(sqlite3* db) {
    const std::string match = std::string("SELECT ") + kMatchColumns + " FROM messages ";
    const std::pair<sqlite3_stmt**, std::string> all[] = {
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&insert, "INSERT INTO messages(" BRIDGE_MESSAGE_COLUMNS
                  ", kept_since) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"},
        {&deleteById, "DELETE FROM messages WHERE id = ?1"},
        {&matchGroup, match + "WHERE kind = 2 AND msg_seq <> 0 AND group_id = ?1 AND msg_seq = ?2"},
        {&matchPrivate, match + "WHERE kind <> 2 AND msg_seq <> 0 AND peer = ?1 AND msg_seq = ?2"},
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
        {&findById, "SELECT " BRIDGE_MESSAGE_COLUMNS " FROM messages WHERE id = ?1"},
        {&findGroup, "SELECT " BRIDGE_MESSAGE_COLUMNS
                     " FROM messages WHERE kind = 2 AND msg_seq <> 0 AND group_id = ?1 AND "
                     "msg_seq = ?2"},
        {&findPrivate, "SELECT " BRIDGE_MESSAGE_COLUMNS
                       " FROM messages WHERE kind <> 2 AND msg_seq <> 0 AND peer = ?1 AND "
                       "msg_seq = ?2 ORDER BY msg_time DESC LIMIT 1"},
        {&pruneByAge,
         "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE kept_since < ?1"
         " ORDER BY kept_since LIMIT ?2)"},
        {&pruneOldest,
         "DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY kept_since LIMIT "
         "?1)"},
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

MessageStore::MessageStore() : MessageStore(Options{}) {}

MessageStore::MessageStore(Options options) : options_(std::move(options)) {}

MessageStore::~MessageStore() { close(); }

OpenResult MessageStore::open(const std::filesystem::path& path) {
  std::lock_guard lifecycle(lifecycleMutex_);
  closeLocked();

  OpenResult result;
  {
    std::lock_guard lock(mutex_);
    if (!path.empty()) {
      std::error_code ec;
      const std::filesystem::path parent = path.parent_path();
      if (!parent.empty()) std::filesystem::create_directories(parent, ec);
      if (ec) {
        result.error = "cannot create the folder " + parent.string() + ": " + ec.message();
      } else if (openDatabaseLocked(path.string(), &result.error)) {
        result.persistent = true;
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
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    flusher_.join();
  }
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return;
  commitLocked();
  closeDatabaseLocked();
  persistent_ = false;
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
  // A fresh memory database after a failure carries the sequence on, so no id is handed out
  // twice in this run.
  if (!inMemory || nextId_ <= 1) {
    nextId_ =
        storedNextId >= 1 && storedNextId <= kMaxId ? static_cast<std::int32_t>(storedNextId) : 1;
  }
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
}

bool MessageStore::failLocked(const char* step) {
  const std::string why = sqliteError(db_, step);
  if (!persistent_) return false;  // memory itself failed: nothing better to move to
  pendingFailure_ = "message store: " + why + "; going on in memory, without persistence";
  if (inTransaction_) execute(db_, "ROLLBACK");
  closeDatabaseLocked();
  persistent_ = false;
  std::string ignored;
  openDatabaseLocked(":memory:", &ignored);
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
  if (db_ == nullptr || !inTransaction_) return;
  if (nextIdDirty_) {
    StatementUse use(statements_->saveNextId);
    sqlite3_bind_int64(use.get(), 1, nextId_);
    if (sqlite3_step(use.get()) != SQLITE_DONE) {
      failLocked("save the next id");
      return;
    }
  }
  StatementUse use(statements_->commit);
  if (sqlite3_step(use.get()) != SQLITE_DONE) {
    failLocked("commit");
    return;
  }
  inTransaction_ = false;
  nextIdDirty_ = false;
}

StoreResult MessageStore::store(const StoredMessage& message) {
  std::unique_lock lock(mutex_);
  StoreResult result;
  // A failed write moves the store to memory; the second pass stores the message there.
  for (int attempt = 0; attempt < 2 && db_ != nullptr; ++attempt) {
    const bool wasPersistent = persistent_;
    if (storeLocked(message, &result) || !wasPersistent) break;
  }
  reportFailure(lock);
  return result;
}

bool MessageStore::storeLocked(const StoredMessage& message, StoreResult* result) {
  if (!beginLocked()) return failLocked("begin");
  if (message.msgSeq != 0) {
    std::optional<MatchedRow> match;
    const bool group = message.kind == kGroupTarget;
    {
      StatementUse use(group ? statements_->matchGroup : statements_->matchPrivate);
      sqlite3_bind_int64(use.get(), 1, group ? message.group : message.peer);
      sqlite3_bind_int64(use.get(), 2, message.msgSeq);
      if (pickIdentityMatch(use.get(), message, &match) != SQLITE_DONE) {
        return failLocked("look up the message");
      }
    }
    if (match) {
      if (fillsSomething(*match, message)) {
        StatementUse use(statements_->fillIn);
        sqlite3_stmt* s = use.get();
        sqlite3_bind_int64(s, 1, match->id);
        sqlite3_bind_int64(s, 2, message.sender);
        bindText(s, 3, message.senderNickname);
        sqlite3_bind_int64(s, 4, message.msgRandom);
        sqlite3_bind_int64(s, 5, message.msgTime);
        sqlite3_bind_int64(s, 6, message.msgUid);
        sqlite3_bind_int(s, 7, message.own ? 1 : 0);
        bindText(s, 8, message.segments);
        if (sqlite3_step(s) != SQLITE_DONE) return failLocked("fill in a stored message");
      }
      *result = {match->id, true};
      return true;
    }
  }

  const std::int32_t id = nextId_;
  const std::int64_t keptSince = message.msgTime != 0 ? message.msgTime : nowSeconds();
  for (int attempt = 0;; ++attempt) {
    StatementUse use(statements_->insert);
    sqlite3_stmt* s = use.get();
    sqlite3_bind_int64(s, 1, id);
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
    sqlite3_bind_int64(s, 13, keptSince);
    if (sqlite3_step(s) == SQLITE_DONE) break;
    // After the sequence wrapped, the id may still be held by an old entry: evict it.
    if (attempt > 0 || sqlite3_extended_errcode(db_) != SQLITE_CONSTRAINT_PRIMARYKEY) {
      return failLocked("insert");
    }
    StatementUse evict(statements_->deleteById);
    sqlite3_bind_int64(evict.get(), 1, id);
    if (sqlite3_step(evict.get()) != SQLITE_DONE) return failLocked("evict an old entry");
    entries_ -= sqlite3_changes(db_);
  }
  ++entries_;
  nextId_ = id == kMaxId ? 1 : id + 1;
  nextIdDirty_ = true;
  *result = {id, false};
  return true;
}

std::optional<StoredMessage> MessageStore::find(std::int32_t id) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return std::nullopt;
  StatementUse use(statements_->findById);
  sqlite3_bind_int64(use.get(), 1, id);
  return findOne(use.get());
}

std::optional<StoredMessage> MessageStore::findGroupMessage(std::int64_t group,
                                                            std::int64_t msgSeq) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr || msgSeq == 0) return std::nullopt;
  StatementUse use(statements_->findGroup);
  sqlite3_bind_int64(use.get(), 1, group);
  sqlite3_bind_int64(use.get(), 2, msgSeq);
  return findOne(use.get());
}

std::optional<StoredMessage> MessageStore::findPrivateMessage(std::int64_t peer,
                                                              std::int64_t msgSeq) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr || msgSeq == 0) return std::nullopt;
  StatementUse use(statements_->findPrivate);
  sqlite3_bind_int64(use.get(), 1, peer);
  sqlite3_bind_int64(use.get(), 2, msgSeq);
  return findOne(use.get());
}

void MessageStore::flush() {
  std::unique_lock lock(mutex_);
  commitLocked();
  reportFailure(lock);
}

void MessageStore::prune() {
  std::unique_lock lock(mutex_);
  while (db_ != nullptr && pruneStepLocked(kPruneStep)) {
  }
  reportFailure(lock);
}

bool MessageStore::persistent() {
  std::lock_guard lock(mutex_);
  return persistent_;
}

std::int64_t MessageStore::size() {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::int64_t MessageStore::maxEntriesLocked() const {
  return persistent_ ? options_.maxEntries : std::min(options_.maxEntries, kInMemoryMaxEntries);
}

bool MessageStore::pruneStepLocked(int limit) {
  if (!beginLocked()) return failLocked("begin");
  int deleted = 0;
  {
    StatementUse use(statements_->pruneByAge);
    sqlite3_bind_int64(use.get(), 1, nowSeconds() - options_.maxAge.count());
    sqlite3_bind_int(use.get(), 2, limit);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return failLocked("drop old entries");
    deleted = sqlite3_changes(db_);
    entries_ -= deleted;
  }
  const std::int64_t excess = entries_ - maxEntriesLocked();
  if (excess > 0) {
    StatementUse use(statements_->pruneOldest);
    sqlite3_bind_int64(use.get(), 1, std::min<std::int64_t>(excess, limit));
    if (sqlite3_step(use.get()) != SQLITE_DONE) return failLocked("drop the oldest entries");
    entries_ -= sqlite3_changes(db_);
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
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.flushInterval, [this] { return stopping_; });
    if (stopping_ || db_ == nullptr) continue;
    pruneStepLocked(kPruneStep);
    commitLocked();
    // Right after a commit no transaction is open, so a passive checkpoint copies the whole WAL
    // and the next transaction starts it over from the beginning.
    if (db_ != nullptr && !inTransaction_ && walFrames_ >= kCheckpointFrames) {
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      walFrames_ = 0;
    }
    reportFailure(lock);
  }
}

}  // namespace bridge
