#include "core/threads.h"
#include "store/message_store.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

namespace bridge {
namespace {

namespace fs = std::filesystem;

// A WAL this long (about 4 MB) is copied back into the database after the next commit. The
// connection's own automatic checkpoint is off so that this happens on the flush thread, never
// inside a store() on the event path.
constexpr std::int64_t kCheckpointFrames = 1000;
// Rows the flush thread deletes per bound and tick: a short hold of the mutex even when a long
// downtime left a large backlog, and still well ahead of any plausible message rate.
constexpr int kPruneStep = 2000;
// The bound of entries is kept in batches of a hundredth of it (see the header).
constexpr std::int64_t kPruneMarginDivisor = 100;
// The nodes of forgotten messages kept for the next ones, per container: a tick's worth at a
// busy rate. Their texts keep buffers up to kSpareTextBytes.
constexpr size_t kSpareNodes = 4096;
constexpr size_t kSpareTextBytes = 512;

// Takes a spare node of `spares`, or an empty node handle when there is none.
template <typename Node>
Node takeSpare(std::vector<Node>& spares) {
  if (spares.empty()) return Node();
  Node node = std::move(spares.back());
  spares.pop_back();
  return node;
}

template <typename Node>
void keepSpare(std::vector<Node>& spares, Node node) {
  if (!node.empty() && spares.size() < kSpareNodes) spares.push_back(std::move(node));
}
// Group rows are kind 2 in the SQL below: the identity indexes are partial on "kind = 2" and
// "kind <> 2", and every query that should use them repeats those terms literally.
static_assert(kGroupTarget == 2);
// 2: a position per message, its place in the order of storing, and the history indexes on it.
constexpr int kSchemaVersion = 2;

// How the line for onFailure begins and ends when the store moves to memory.
constexpr std::string_view kFailurePrefix = "message store: ";
constexpr std::string_view kFailureSuffix = "; going on in memory, without persistence";

// The table; a file of schema 1 lacks its position column, which addPositionsLocked() adds.
constexpr const char* kSchemaTable = R"sql(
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
  kept_since INTEGER NOT NULL,
  position INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
)sql";

// The indexes, once the table has every column.
constexpr const char* kSchemaIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS group_identity ON messages(group_id, msg_seq)
  WHERE kind = 2 AND msg_seq <> 0;
CREATE UNIQUE INDEX IF NOT EXISTS private_identity ON messages(peer, msg_seq, msg_random)
  WHERE kind <> 2 AND msg_seq <> 0;
CREATE INDEX IF NOT EXISTS by_age ON messages(kept_since);
CREATE INDEX IF NOT EXISTS unnumbered_identity ON messages(peer, msg_random, msg_time)
  WHERE kind <> 2 AND msg_seq = 0;
CREATE INDEX IF NOT EXISTS group_history ON messages(group_id, position) WHERE kind = 2;
CREATE INDEX IF NOT EXISTS private_history ON messages(kind, peer, position) WHERE kind <> 2;
)sql";

#define BRIDGE_MESSAGE_COLUMNS                                                                  \
  "id, kind, group_id, peer, sender, sender_nickname, msg_seq, msg_random, msg_time, msg_uid, " \
  "own, segments, position"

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

// The fourteen columns of a message row, in the order of the insert and replace statements;
// `segments` in place of message.segments.
void bindMessageRow(sqlite3_stmt* s, const StoredMessage& message, const std::string& segments,
                    std::int64_t keptSince) {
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
  bindText(s, 12, segments);
  sqlite3_bind_int64(s, 13, message.position);
  sqlite3_bind_int64(s, 14, keptSince);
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
  message.position = sqlite3_column_int64(statement, 12);
  return message;
}

// Whether a later store of the same message has something to add to `stored`.
bool fillsSomething(const StoredMessage& stored, const StoredMessage& message) {
  return (stored.msgSeq == 0 && message.msgSeq != 0) ||
         (stored.sender == 0 && message.sender != 0) ||
         (stored.senderNickname.empty() && !message.senderNickname.empty()) ||
         (stored.msgRandom == 0 && message.msgRandom != 0) ||
         (stored.msgTime == 0 && message.msgTime != 0) ||
         (stored.msgUid == 0 && message.msgUid != 0) || (!stored.own && message.own) ||
         (stored.segments.empty() && !message.segments.empty());
}

// `stored` with what it lacks taken from `message`; the same as the fill-in statement does.
StoredMessage filledIn(StoredMessage stored, const StoredMessage& message) {
  if (stored.msgSeq == 0) stored.msgSeq = message.msgSeq;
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
    rows->push_back({readMessage(statement), sqlite3_column_int64(statement, 13)});
  }
  return rc == SQLITE_DONE;
}

int onWalCommit(void* context, sqlite3*, const char*, int frames) {
  *static_cast<std::int64_t*>(context) = frames;
  return SQLITE_OK;
}

// The sequence of ids runs 1 .. kMaxId and round again.
constexpr std::int64_t kIdRound = MessageStore::kMaxId;

std::int32_t advanceId(std::int32_t id, std::int64_t count) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(id) - 1 + count) % kIdRound + 1);
}

// How many ids the sequence hands out from `from` before it reaches `to`.
std::int64_t idsBetween(std::int32_t from, std::int32_t to) {
  return ((static_cast<std::int64_t>(to) - from) % kIdRound + kIdRound) % kIdRound;
}

// The later of two next ids: the one less than half a round ahead of the other.
std::int32_t laterId(std::int32_t a, std::int32_t b) {
  return idsBetween(b, a) < kIdRound / 2 ? a : b;
}

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The next id a next-id file holds, or nothing when it is missing or holds something else.
std::optional<std::int32_t> readIdFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[32] = {};
  const ssize_t length = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || (*end != '\n' && *end != '\0') || value < 1 || value > kIdRound) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Writes `text` to a new file and renames it over `path`, so that a reader (or a crash) finds
// the old text or the new one, never a part.
bool replaceFile(const fs::path& path, const std::string& text, std::string* error) {
  const std::string temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "create " + temporary + ": " + errnoText(errno);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int writeError = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    *error = "write " + temporary + ": " + errnoText(writeError);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "rename " + temporary + ": " + errnoText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename outlasts a power cut once the folder is on disk too.
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

// The time a private row is matched by: its MsgTime, else when it was stored.
std::int64_t matchTime(const StoredMessage& message, std::int64_t keptSince) {
  return message.msgTime != 0 ? message.msgTime : keptSince;
}

// The rows a message without MsgSeq, or the echo of such a send, may be matched to (see the
// identity rules), each in an index of its own: a send reply that still lacks its MsgRandom;
// an own message with one that no send reply named yet; a message without MsgSeq that has one.
bool awaitsEcho(const StoredMessage& message) {
  return message.kind != kGroupTarget && message.own && message.msgSeq == 0 &&
         message.msgRandom == 0;
}

bool awaitsReply(const StoredMessage& message, bool namedBySend) {
  return message.kind != kGroupTarget && message.own && message.msgRandom != 0 && !namedBySend;
}

bool unnumberedWithRandom(const StoredMessage& message) {
  return message.kind != kGroupTarget && message.msgSeq == 0 && message.msgRandom != 0;
}

// The bounds of the chats in the file as (owner, bound) rows: the highest MsgSeq of each group
// and of each private peer, one index search per chat (a skip scan: the next chat after the
// last, then its highest MsgSeq), at most ?1 chats; and the latest MsgTime of each peer's rows
// without MsgSeq, from their own small index, every peer (a peer the skip scan found needs this
// bound too, however many others there are).
constexpr const char* kGroupBoundsSql = R"sql(
WITH RECURSIVE chats(owner) AS (
  SELECT MIN(group_id) FROM messages WHERE kind = 2 AND msg_seq <> 0
  UNION ALL
  SELECT (SELECT MIN(group_id) FROM messages
          WHERE kind = 2 AND msg_seq <> 0 AND group_id > chats.owner)
  FROM chats WHERE chats.owner IS NOT NULL)
SELECT owner, (SELECT MAX(msg_seq) FROM messages
               WHERE kind = 2 AND msg_seq <> 0 AND group_id = chats.owner)
FROM chats WHERE owner IS NOT NULL LIMIT ?1)sql";
constexpr const char* kPeerBoundsSql = R"sql(
WITH RECURSIVE chats(owner) AS (
  SELECT MIN(peer) FROM messages WHERE kind <> 2 AND msg_seq <> 0
  UNION ALL
  SELECT (SELECT MIN(peer) FROM messages
          WHERE kind <> 2 AND msg_seq <> 0 AND peer > chats.owner)
  FROM chats WHERE chats.owner IS NOT NULL)
SELECT owner, (SELECT MAX(msg_seq) FROM messages
               WHERE kind <> 2 AND msg_seq <> 0 AND peer = chats.owner)
FROM chats WHERE owner IS NOT NULL LIMIT ?1)sql";
constexpr const char* kUnnumberedBoundsSql =
    "SELECT peer, MAX(msg_time) FROM messages WHERE kind <> 2 AND msg_seq = 0 GROUP BY peer";

}  // namespace

// The segments' text of a stored message, made once, by whichever thread needs it first (the
// store's thread as it writes the row, or a look-up before that).
class MessageStore::LazySegments {
 public:
  explicit LazySegments(SegmentsMaker make) : make_(std::move(make)) {}
  LazySegments(std::string source, SegmentsFromSource make)
      : source_(std::move(source)), fromSource_(make) {}

  // Not std::call_once: glibc's pthread_once ends every first call with a futex system call,
  // which would be one per message on the store's thread.
  const std::string& text() {
    if (made_.load(std::memory_order_acquire)) return text_;
    std::lock_guard lock(mutex_);
    if (!made_.load(std::memory_order_relaxed)) {
      text_ = fromSource_ != nullptr ? fromSource_(source_) : make_();
      // What it read (the segments themselves) goes now.
      make_ = nullptr;
      std::string().swap(source_);
      made_.store(true, std::memory_order_release);
    }
    return text_;
  }

 private:
  std::atomic<bool> made_{false};
  std::mutex mutex_;
  SegmentsMaker make_;                       // guarded by mutex_
  std::string source_;                       // guarded by mutex_: what fromSource_ reads
  SegmentsFromSource fromSource_ = nullptr;  // guarded by mutex_: or make_ makes the text
  std::string text_;                         // guarded by mutex_ until made_, then read-only
};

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
  sqlite3_stmt* replace = nullptr;

  ~Statements() {
    for (sqlite3_stmt* statement : {begin, commit, insert, deleteById, fillIn, pruneByAge,
                                    pruneOldest, saveNextId, replace}) {
      sqlite3_finalize(statement);
    }
  }

  // Prepares every statement; false on the first that fails.
  bool prepare(sqlite3* db) {
    const std::pair<sqlite3_stmt**, std::string> all[] = {
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&insert,
         "INSERT INTO messages(" BRIDGE_MESSAGE_COLUMNS
         ", kept_since) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"},
        // A message carried over into a new file is what its id names: it replaces any row that
        // holds the id or the identity there.
        {&replace,
         "INSERT OR REPLACE INTO messages(" BRIDGE_MESSAGE_COLUMNS
         ", kept_since) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"},
        {&deleteById, "DELETE FROM messages WHERE id = ?1"},
        // A MsgSeq filled in that another row already has (it cannot be, as store() matches
        // by it first) leaves the row as it was rather than failing the transaction.
        {&fillIn,
         "UPDATE OR IGNORE messages SET sender = IIF(sender = 0, ?2, sender),"
         " sender_nickname = IIF(sender_nickname = '', ?3, sender_nickname),"
         " msg_random = IIF(msg_random = 0, ?4, msg_random),"
         " msg_time = IIF(msg_time = 0, ?5, msg_time),"
         " msg_uid = IIF(msg_uid = 0, ?6, msg_uid),"
         " own = own OR ?7,"
         " segments = IIF(segments = '', ?8, segments),"
         " kept_since = IIF(msg_time = 0 AND ?5 <> 0, ?5, kept_since),"
         " msg_seq = IIF(msg_seq = 0, ?9, msg_seq)"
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
  sqlite3_stmt* matchUnnumbered = nullptr;
  sqlite3_stmt* groupHistory = nullptr;
  sqlite3_stmt* privateHistory = nullptr;

  ~Reader() {
    for (sqlite3_stmt* statement :
         {findById, matchGroup, matchPrivate, matchUnnumbered, groupHistory, privateHistory}) {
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
        {&matchUnnumbered, select + "WHERE kind <> 2 AND msg_seq = 0 AND peer = ?1"
                                    " AND msg_random IN (0, ?4) AND msg_time BETWEEN ?2 AND ?3"},
        // A chat's rows between two positions, newest first, as ids and positions: its history
        // index alone holds them, so a row passed over costs no read of the table.
        {&groupHistory,
         "SELECT id, position FROM messages WHERE kind = 2 AND group_id = ?1 AND position < ?2"
         " AND position > ?3 ORDER BY position DESC"},
        {&privateHistory,
         "SELECT id, position FROM messages WHERE kind <> 2 AND kind = ?4 AND peer = ?1"
         " AND position < ?2 AND position > ?3 ORDER BY position DESC"},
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

fs::path MessageStore::idFilePath(const fs::path& path) {
  fs::path ids = path;
  ids.replace_extension(".next-id");
  return ids;
}

MessageStore::FileIdentity MessageStore::identityOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {true, static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

OpenResult MessageStore::open(const fs::path& path) {
  std::lock_guard lifecycle(lifecycleMutex_);
  closeLocked();
  // Each connection's page cache grows a page at a time instead of starting with 20 pages
  // allocated at once (most of SQLite's memory at rest, for a store that holds little). Only the
  // first call in a process, before SQLite is first used, can set it; later ones change nothing.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  // Nothing reads SQLite's memory statistics, and keeping them takes a global mutex around every
  // allocation SQLite makes, several per row written.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  OpenResult result;
  std::unique_ptr<Reader> reader;
  // The next id the last run kept beside the database: a database lost or rolled back since
  // (a crash between commits) must not hand those ids out again.
  const std::optional<std::int32_t> keptNextId =
      path.empty() ? std::nullopt : readIdFile(idFilePath(path));
  std::int32_t nextId = 1;
  std::int64_t entries = 0;
  std::int64_t newest = 0;
  std::int64_t lastPosition = 0;
  ChatBounds bounds;
  {
    std::lock_guard lock(dbMutex_);
    if (!path.empty()) {
      std::error_code ec;
      const fs::path parent = path.parent_path();
      if (!parent.empty()) fs::create_directories(parent, ec);
      if (ec) {
        result.error = "cannot create the folder " + parent.string() + ": " + ec.message();
      } else if (openDatabaseLocked(path.string(), keptNextId.value_or(0), &result.error)) {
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
      if (!openDatabaseLocked(":memory:", keptNextId.value_or(0), &memoryError)) {
        if (!result.error.empty()) result.error += "; ";
        result.error += "in-memory store: " + memoryError;
      }
    }
    persistent_ = result.persistent;
    path_ = result.persistent ? path : fs::path();
    fileIdentity_ = result.persistent ? identityOf(path) : FileIdentity{};
    stopping_ = false;
    nextId = writtenNextId_;
    entries = entries_;
    newest = newestInFile_;
    lastPosition = lastPositionInFile_;
    bounds = std::move(fileBounds_);
    fileBounds_ = {};
    committedSerial_ = 0;
    drainedSerial_ = 0;
  }
  {
    // Without a file there is nothing for the next-id file to outlast.
    std::lock_guard lock(idsMutex_);
    idsPath_ = result.persistent ? idFilePath(path) : fs::path();
    idsWritten_ = keptNextId.value_or(0);
    idsFailing_ = false;
    idsNotice_.clear();
  }
  const std::int32_t reserved = writeIdFile(advanceId(nextId, kIdBlock), false);
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    nextId_ = nextId;
    nextPosition_ = lastPosition + 1;
    reservedNextId_ = reserved;
    idBlock_ = kIdBlock;
    reader_ = std::move(reader);
    memoryComplete_ = entries == 0;
    onlyInFileUntil_ = newest;
    keptSerial_ = 0;
    bounds_ = std::move(bounds);
    queuedBytes_ = 0;
    burst_ = false;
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
    {
      std::lock_guard lock(wakeMutex_);
      wakeWanted_ = true;
    }
    wake_.notify_all();
    flusher_.join();
  }
  {
    std::lock_guard lock(mutex_);
    writerThread_ = std::thread::id();
  }
  // No id is handed out from here on, so the next-id file can say exactly where the next run
  // goes on.
  std::int32_t nextId = 0;
  std::unique_ptr<Reader> reader;
  {
    std::lock_guard lock(mutex_);
    if (open_) nextId = nextId_;
    open_ = false;
    reader = std::move(reader_);
  }
  room_.notify_all();  // a store() waiting for room finds the store closed
  // The writer closes last: the last connection copies the WAL into the database and deletes
  // it, which a read-only one cannot do; the file alone then holds every message.
  reader.reset();
  {
    std::lock_guard lock(dbMutex_);
    if (db_ != nullptr) {
      drainLocked();
      commitLocked();
      closeDatabaseLocked();
    }
    persistent_ = false;
    path_.clear();
    fileIdentity_ = {};
    pruned_.clear();
  }
  if (nextId != 0) writeIdFile(nextId, true);
  {
    std::lock_guard lock(idsMutex_);
    idsPath_.clear();
    idsWritten_ = 0;
  }
  std::lock_guard lock(mutex_);
  queue_.clear();
  queuedBytes_ = 0;
  reader_.reset();
  kept_.clear();
  keptOrder_.clear();
  groupIndex_.clear();
  privateIndex_.clear();
  awaitingEcho_.clear();
  awaitingReply_.clear();
  unnumberedIndex_.clear();
  historyIndex_.clear();
  releaseSparesLocked();
  bounds_ = {};
}

bool MessageStore::openDatabaseLocked(const std::string& location, std::int32_t floorNextId,
                                      std::string* error) {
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

  // Creating the schema and writing the next id also proves the file is writable now. A file of
  // an older schema is brought up to this one in the same transaction (closing the connection on
  // a failure rolls it back).
  const std::string create = std::string("BEGIN IMMEDIATE;") + kSchemaTable;
  const std::string finish = std::string(kSchemaIndexes) +
                             "PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                             "; INSERT INTO meta(key, value) VALUES('next_id', "
                             "(SELECT COALESCE(MAX(id), 0) + 1 FROM messages)) "
                             "ON CONFLICT(key) DO NOTHING; COMMIT;";
  if (!execute(db_, create.c_str()) || !addPositionsLocked() || !execute(db_, finish.c_str())) {
    *error = sqliteError(db_, "write the database");
    closeDatabaseLocked();
    return false;
  }

  std::int64_t storedNextId = 1;
  if (sqlite3_prepare_v2(db_,
                         "SELECT (SELECT value FROM meta WHERE key = 'next_id'),"
                         " (SELECT COUNT(*) FROM messages),"
                         " (SELECT COALESCE(MAX(kept_since), 0) FROM messages),"
                         " (SELECT COALESCE(MAX(position), 0) FROM messages)",
                         -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_ROW) {
    *error = sqliteError(db_, "read the next id");
    sqlite3_finalize(statement);
    closeDatabaseLocked();
    return false;
  }
  storedNextId = sqlite3_column_int64(statement, 0);
  const std::int64_t entries = sqlite3_column_int64(statement, 1);
  const std::int64_t newest = sqlite3_column_int64(statement, 2);
  const std::int64_t lastPosition = sqlite3_column_int64(statement, 3);
  sqlite3_finalize(statement);
  std::int32_t nextId =
      storedNextId >= 1 && storedNextId <= kMaxId ? static_cast<std::int32_t>(storedNextId) : 1;
  // An empty database knows of no id: it starts where the sequence stands.
  if (floorNextId != 0) nextId = entries == 0 ? floorNextId : laterId(nextId, floorNextId);
  if (nextId != storedNextId) {
    const std::string save =
        "UPDATE meta SET value = " + std::to_string(nextId) + " WHERE key = 'next_id'";
    if (!execute(db_, save.c_str())) {
      *error = sqliteError(db_, "write the next id");
      closeDatabaseLocked();
      return false;
    }
  }

  auto statements = std::make_unique<Statements>();
  if (!statements->prepare(db_)) {
    *error = sqliteError(db_, "prepare");
    closeDatabaseLocked();
    return false;
  }
  statements_ = std::move(statements);
  fileBounds_ = readBounds(db_);
  sqlite3_wal_hook(db_, onWalCommit, &walFrames_);
  walFrames_ = 0;
  inTransaction_ = false;
  entries_ = entries;
  heldEntries_.store(entries_, std::memory_order_relaxed);
  newestInFile_ = newest;
  lastPositionInFile_ = lastPosition;
  writtenNextId_ = nextId;
  nextIdDirty_ = false;
  return true;
}

bool MessageStore::addPositionsLocked() {
  sqlite3_stmt* statement = nullptr;
  bool has = false;
  if (sqlite3_prepare_v2(db_,
                         "SELECT COUNT(*) FROM pragma_table_info('messages')"
                         " WHERE name = 'position'",
                         -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_ROW) {
    sqlite3_finalize(statement);
    return false;
  }
  has = sqlite3_column_int(statement, 0) != 0;
  sqlite3_finalize(statement);
  if (has) return true;
  // Schema 1 kept no order of storing, but its ids are that order within one round of the
  // sequence, which starts at the next id: an id at or past it is from before the wrap. The
  // bounds keep far fewer entries than a round, so this gives every row its place.
  const std::string round = std::to_string(kIdRound);
  const std::string add =
      "ALTER TABLE messages ADD COLUMN position INTEGER NOT NULL DEFAULT 0;"
      "UPDATE messages SET position = ((id - (SELECT COALESCE((SELECT value FROM meta"
      " WHERE key = 'next_id'), (SELECT MAX(id) + 1 FROM messages)))) % " +
      round + " + " + round + ") % " + round + " + 1;";
  return execute(db_, add.c_str());
}

MessageStore::ChatBounds MessageStore::readBounds(sqlite3* db) {
  ChatBounds bounds;
  const struct {
    const char* sql;
    std::int64_t group;  // the first half of the chat's key
    bool unnumbered;     // the rows give maxUnnumberedTime, else maxSeq
  } queries[] = {
      {kGroupBoundsSql, 1, false}, {kPeerBoundsSql, 0, false}, {kUnnumberedBoundsSql, 0, true}};
  for (const auto& [sql, group, unnumbered] : queries) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return {{}, false};  // no bounds: every chat may be in the file
    }
    // A skip scan that reaches one chat more than there is room for has left chats out.
    if (!unnumbered) {
      sqlite3_bind_int64(statement, 1, static_cast<std::int64_t>(kMaxChatBounds) + 1);
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const Key key{group, sqlite3_column_int64(statement, 0)};
      auto bound = bounds.chats.find(key);
      if (bound == bounds.chats.end()) {
        if (bounds.chats.size() >= kMaxChatBounds) {
          bounds.complete = false;  // this chat is read from the file
          continue;
        }
        bound = bounds.chats.emplace(key, ChatBound{}).first;
      }
      const std::int64_t value = sqlite3_column_int64(statement, 1);
      if (unnumbered) {
        bound->second.maxUnnumberedTime = value;
      } else {
        bound->second.maxSeq = value;
      }
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {{}, false};
  }
  return bounds;
}

void MessageStore::mergeBoundsLocked(const ChatBounds& file) {
  // A chat stays known where both know it, or where the side without it knows every chat.
  for (auto mine = bounds_.chats.begin(); mine != bounds_.chats.end();) {
    auto theirs = file.chats.find(mine->first);
    if (theirs != file.chats.end()) {
      mine->second.maxSeq = std::max(mine->second.maxSeq, theirs->second.maxSeq);
      mine->second.maxUnnumberedTime =
          std::max(mine->second.maxUnnumberedTime, theirs->second.maxUnnumberedTime);
      ++mine;
    } else if (file.complete) {
      ++mine;
    } else {
      mine = bounds_.chats.erase(mine);
    }
  }
  if (bounds_.complete) {
    for (const auto& [key, bound] : file.chats) {
      if (bounds_.chats.count(key) != 0) continue;
      if (bounds_.chats.size() >= kMaxChatBounds) {
        bounds_.complete = false;
        break;
      }
      bounds_.chats.emplace(key, bound);
    }
  }
  bounds_.complete = bounds_.complete && file.complete;
}

void MessageStore::closeDatabaseLocked() {
  statements_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  inTransaction_ = false;
  entries_ = 0;
  heldEntries_.store(0, std::memory_order_relaxed);
  walFrames_ = 0;
  applied_.clear();
}

bool MessageStore::failLocked(const char* step) {
  const std::string why = sqliteError(db_, step);
  if (!persistent_) return false;  // memory itself failed: nothing better to move to
  pendingFailure_ = std::string(kFailurePrefix) + why + std::string(kFailureSuffix);
  if (inTransaction_) execute(db_, "ROLLBACK");
  std::vector<Op> lost = std::move(applied_);
  closeDatabaseLocked();
  persistent_ = false;
  std::string ignored;
  openDatabaseLocked(":memory:", 0, &ignored);
  {
    // Memory now holds all there is: nothing older is left to read.
    std::lock_guard lock(mutex_);
    reader_.reset();
    memoryComplete_ = true;
  }
  // What the rolled-back transaction held goes into memory, as later rows will.
  for (Op& op : lost) applyLocked(op, kNoAgeCutoff);
  return false;
}

void MessageStore::reportFailure(std::unique_lock<std::mutex>& lock) {
  std::vector<std::string> notices;
  if (!pendingNotice_.empty()) notices.push_back(std::move(pendingNotice_));
  pendingNotice_.clear();
  std::string why = std::move(pendingFailure_);
  pendingFailure_.clear();
  {
    // A store that leaves its file for memory has said why; the next-id file beside it fails
    // for the same reason.
    std::lock_guard ids(idsMutex_);
    if (!idsNotice_.empty() && why.empty()) notices.push_back(std::move(idsNotice_));
    idsNotice_.clear();
  }
  if (notices.empty() && why.empty()) return;
  lock.unlock();
  for (const std::string& notice : notices) {
    if (options_.onNotice) options_.onNotice(notice);
  }
  if (!why.empty() && options_.onFailure) options_.onFailure(why);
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

size_t MessageStore::drainLocked(std::int64_t prunedBefore) {
  // The queue takes the buffer of the last drain, so that it does not grow again from nothing
  // on the event path every tick.
  std::vector<Op>& ops = draining_;
  ops.clear();
  {
    std::lock_guard lock(mutex_);
    ops.swap(queue_);
    queuedBytes_ = 0;
    drainedSerial_ = keptSerial_;
  }
  room_.notify_all();
  for (Op& op : ops) {
    // A failed write moves the store to memory; the second pass writes the row there.
    for (int attempt = 0; attempt < 2 && db_ != nullptr; ++attempt) {
      const bool wasPersistent = persistent_;
      if (applyLocked(op, prunedBefore) || !wasPersistent) break;
    }
  }
  const size_t drained = ops.size();
  ops.clear();
  return drained;
}

bool MessageStore::applyLocked(Op& op, std::int64_t prunedBefore) {
  if (!beginLocked()) return failLocked("begin");
  const StoredMessage& message = op.message;
  if (op.insert && op.keptSince < prunedBefore) {
    // Pruning would delete the row before this transaction commits: it is not written (nor its
    // segments made), and memory lets go of it at the commit, as of a pruned one. The id is still
    // taken from an old entry that held it.
    StatementUse evict(statements_->deleteById);
    sqlite3_bind_int64(evict.get(), 1, message.id);
    if (sqlite3_step(evict.get()) != SQLITE_DONE) return failLocked("evict an old entry");
    entries_ -= sqlite3_changes(db_);
    pruned_.push_back(message.id);
    writtenNextId_ = op.nextId;
    nextIdDirty_ = true;
    return true;
  }
  // The segments' text is made here, on the store's thread, unless a look-up needed it first.
  const std::string& segments = op.lazy != nullptr ? op.lazy->text() : message.segments;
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
    bindText(s, 8, segments);
    sqlite3_bind_int64(s, 9, message.msgSeq);
    if (sqlite3_step(s) != SQLITE_DONE) return failLocked("fill in a stored message");
    applied_.push_back(std::move(op));
    return true;
  }
  for (int attempt = 0;; ++attempt) {
    StatementUse use(statements_->insert);
    sqlite3_stmt* s = use.get();
    bindMessageRow(s, message, segments, op.keptSince);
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
  applied_.push_back(std::move(op));
  return true;
}

void MessageStore::rememberLocked(const StoredMessage& message, std::shared_ptr<LazySegments> lazy,
                                  std::int64_t keptSince, bool namedBySend) {
  const std::uint64_t serial = ++keptSerial_;
  const std::int32_t id = message.id;
  auto kept = kept_.find(id);
  if (kept != kept_.end()) {
    // A fill-in may give the message a MsgSeq or a MsgTime: it is indexed again.
    unindexLocked(kept->second);
  } else if (auto node = takeSpare(spareKept_); !node.empty()) {
    node.key() = id;
    kept = kept_.insert(std::move(node)).position;
  } else {
    kept = kept_.try_emplace(id).first;
  }
  Kept& entry = kept->second;
  entry.message = message;  // copied into a spare's texts, which keep their buffers
  entry.lazy = std::move(lazy);
  entry.keptSince = keptSince;
  entry.serial = serial;
  entry.namedBySend = namedBySend;
  keptOrder_.emplace_back(serial, id);
  indexLocked(entry);
}

const StoredMessage& MessageStore::settledLocked(Kept& kept) {
  if (kept.lazy != nullptr) {
    kept.message.segments = kept.lazy->text();
    kept.lazy.reset();
  }
  return kept.message;
}

void MessageStore::indexLocked(const Kept& kept) {
  const StoredMessage& message = kept.message;
  if (message.msgSeq != 0) {
    if (message.kind == kGroupTarget) {
      const Key key{message.group, message.msgSeq};
      auto entry = groupIndex_.find(key);
      if (entry != groupIndex_.end()) {
        entry->second = message.id;
      } else if (auto node = takeSpare(spareGroupIndex_); !node.empty()) {
        node.key() = key;
        node.mapped() = message.id;
        groupIndex_.insert(std::move(node));
      } else {
        groupIndex_.emplace(key, message.id);
      }
    } else {
      privateIndex_.emplace(Key{message.peer, message.msgSeq}, message.id);
    }
  }
  const Key byTime{message.peer, matchTime(message, kept.keptSince)};
  if (awaitsEcho(message)) awaitingEcho_.emplace(byTime, message.id);
  if (awaitsReply(message, kept.namedBySend)) awaitingReply_.emplace(byTime, message.id);
  if (unnumberedWithRandom(message)) {
    unnumberedIndex_.emplace(Key{message.peer, message.msgRandom}, message.id);
  }
  if (auto node = takeSpare(spareHistory_); !node.empty()) {
    node.value() = historyKeyOf(message);
    keepSpare(spareHistory_, historyIndex_.insert(std::move(node)).node);
  } else {
    historyIndex_.insert(historyKeyOf(message));
  }
}

void MessageStore::unindexLocked(const Kept& kept) {
  const StoredMessage& message = kept.message;
  auto eraseFrom = [id = message.id](auto& index, const Key& key) {
    auto [first, last] = index.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
      if (entry->second == id) {
        index.erase(entry);
        return;
      }
    }
  };
  if (message.msgSeq != 0) {
    if (message.kind == kGroupTarget) {
      auto entry = groupIndex_.find({message.group, message.msgSeq});
      if (entry != groupIndex_.end() && entry->second == message.id) {
        keepSpare(spareGroupIndex_, groupIndex_.extract(entry));
      }
    } else {
      eraseFrom(privateIndex_, {message.peer, message.msgSeq});
    }
  }
  const Key byTime{message.peer, matchTime(message, kept.keptSince)};
  if (awaitsEcho(message)) eraseFrom(awaitingEcho_, byTime);
  if (awaitsReply(message, kept.namedBySend)) eraseFrom(awaitingReply_, byTime);
  if (unnumberedWithRandom(message)) {
    eraseFrom(unnumberedIndex_, {message.peer, message.msgRandom});
  }
  keepSpare(spareHistory_, historyIndex_.extract(historyKeyOf(message)));
}

void MessageStore::forgetLocked(std::int32_t id) {
  auto kept = kept_.find(id);
  if (kept == kept_.end()) return;
  unindexLocked(kept->second);
  auto node = kept_.extract(kept);
  Kept& spare = node.mapped();
  spare.lazy.reset();
  for (std::string* text : {&spare.message.senderNickname, &spare.message.segments}) {
    if (text->capacity() > kSpareTextBytes) std::string().swap(*text);
  }
  keepSpare(spareKept_, std::move(node));
}

void MessageStore::releaseSparesLocked() {
  std::vector<decltype(spareKept_)::value_type>().swap(spareKept_);
  std::vector<decltype(spareGroupIndex_)::value_type>().swap(spareGroupIndex_);
  std::vector<decltype(spareHistory_)::value_type>().swap(spareHistory_);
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
      const Kept& kept = kept_.at(keptOrder_.front().second);
      onlyInFileUntil_ = std::max(onlyInFileUntil_, kept.keptSince);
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
      Kept& kept = kept_.at(entry->second);
      candidates.push_back({settledLocked(kept), kept.keptSince});
      return candidates;  // an identity names one group message
    }
  } else {
    auto [first, last] = privateIndex_.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
      Kept& kept = kept_.at(entry->second);
      candidates.push_back({settledLocked(kept), kept.keptSince});
    }
  }
  if (memoryComplete_ || reader_ == nullptr || !mayBeInFileLocked(group, owner, msgSeq)) {
    return candidates;
  }
  if (options_.onFileRead) options_.onFileRead();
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

std::optional<AgedMessage> MessageStore::unnumberedMatchLocked(
    const StoredMessage& message, const std::shared_ptr<LazySegments>& lazy, bool sendReply) {
  // An own message that knows its MsgRandom (an echo) may be the send whose reply had neither
  // MsgSeq nor MsgRandom; a send reply without MsgSeq may be an own echo that came first; a
  // message without MsgSeq is known again by its MsgRandom.
  const bool echo = message.own && message.msgRandom != 0;
  const bool unnumberedReply = sendReply && message.msgSeq == 0;
  const bool byRandom = message.msgSeq == 0 && message.msgRandom != 0;
  if (!echo && !unnumberedReply && !byRandom) return std::nullopt;
  const std::int64_t time = message.msgTime != 0 ? message.msgTime : nowSeconds();

  // Lower is better: the same MsgRandom, the same segments, the nearer time, the older row.
  using Rank = std::tuple<bool, bool, std::int64_t, std::uint64_t>;
  std::optional<AgedMessage> best;
  Rank bestRank{};
  auto consider = [&](const StoredMessage& row, std::int64_t keptSince, std::uint64_t serial,
                      bool inMemory, bool namedBySend) {
    if (row.kind == kGroupTarget || row.peer != message.peer) return;
    const std::int64_t distance = std::abs(matchTime(row, keptSince) - time);
    if (distance > kSendEchoSlack) return;
    const bool sameRandom = message.msgRandom != 0 && row.msgRandom == message.msgRandom;
    bool eligible = false;
    if (row.msgSeq == 0) eligible = sameRandom || (echo && row.own && row.msgRandom == 0);
    // Whether a send reply named a row memory no longer holds is not known: it is left alone.
    if (unnumberedReply && inMemory && row.own && row.msgRandom != 0 && !namedBySend) {
      eligible = true;
    }
    if (!eligible) return;
    const std::string& segments = lazy != nullptr ? lazy->text() : message.segments;
    const Rank rank{!sameRandom, row.segments != segments, distance, serial};
    if (!best || rank < bestRank) {
      best = AgedMessage{row, keptSince};
      bestRank = rank;
    }
  };
  auto considerAll = [&](const auto& index, const Key& key) {
    auto [first, last] = index.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
      Kept& kept = kept_.at(entry->second);
      consider(settledLocked(kept), kept.keptSince, kept.serial, true, kept.namedBySend);
    }
  };
  if (message.msgRandom != 0) considerAll(unnumberedIndex_, {message.peer, message.msgRandom});
  for (std::int64_t t = time - kSendEchoSlack; t <= time + kSendEchoSlack; ++t) {
    if (echo) considerAll(awaitingEcho_, {message.peer, t});
    if (unnumberedReply) considerAll(awaitingReply_, {message.peer, t});
  }
  // The file is read only when the window reaches back to rows memory does not hold (after a
  // restart, or past what memory keeps).
  if ((echo || byRandom) && !memoryComplete_ && reader_ != nullptr &&
      time - kSendEchoSlack <= onlyInFileUntil_ &&
      mayHaveUnnumberedLocked(message.peer, time - kSendEchoSlack)) {
    if (options_.onFileRead) options_.onFileRead();
    std::vector<AgedMessage> older;
    StatementUse use(reader_->matchUnnumbered);
    sqlite3_bind_int64(use.get(), 1, message.peer);
    sqlite3_bind_int64(use.get(), 2, time - kSendEchoSlack);
    sqlite3_bind_int64(use.get(), 3, time + kSendEchoSlack);
    sqlite3_bind_int64(use.get(), 4, message.msgRandom);
    readAll(use.get(), &older);
    for (const AgedMessage& row : older) {
      // An id memory holds names what memory says; the file's rows are older than memory's.
      if (kept_.count(row.message.id) == 0) consider(row.message, row.keptSince, 0, false, true);
    }
  }
  return best;
}

StoreResult MessageStore::knownLocked(const AgedMessage& match, const StoredMessage& message,
                                      const std::shared_ptr<LazySegments>& lazy, bool sendReply) {
  const std::int32_t id = match.message.id;
  auto kept = kept_.find(id);
  const bool namedBySend = sendReply || (kept != kept_.end() && kept->second.namedBySend);
  // Segments still to be made are made only when the row lacks them.
  const bool fillsSegments = lazy != nullptr && match.message.segments.empty();
  if (fillsSomething(match.message, message) || fillsSegments) {
    std::int64_t keptSince = match.keptSince;
    if (match.message.msgTime == 0 && message.msgTime != 0) keptSince = message.msgTime;
    StoredMessage filled = filledIn(match.message, message);
    raiseBoundLocked(filled);
    rememberLocked(std::move(filled), fillsSegments ? lazy : nullptr, keptSince, namedBySend);
    Op op;
    op.insert = false;
    op.message = message;
    op.message.id = id;
    if (fillsSegments) op.lazy = lazy;
    queueLocked(std::move(op));
  } else if (kept != kept_.end() && namedBySend != kept->second.namedBySend) {
    unindexLocked(kept->second);  // it leaves the echoes that wait for their reply
    kept->second.namedBySend = namedBySend;
    indexLocked(kept->second);
  }
  return {id, true};
}

StoreResult MessageStore::store(StoredMessage message) {
  return store(std::move(message), nullptr);
}

StoreResult MessageStore::store(StoredMessage message, SegmentsMaker segments) {
  std::shared_ptr<LazySegments> lazy;
  if (segments) lazy = std::make_shared<LazySegments>(std::move(segments));
  return storeLazily(std::move(message), std::move(lazy));
}

StoreResult MessageStore::store(StoredMessage message, std::string source,
                                SegmentsFromSource make) {
  std::shared_ptr<LazySegments> lazy;
  if (make != nullptr) lazy = std::make_shared<LazySegments>(std::move(source), make);
  return storeLazily(std::move(message), std::move(lazy));
}

StoreResult MessageStore::storeLazily(StoredMessage message, std::shared_ptr<LazySegments> lazy) {
  if (lazy != nullptr) message.segments.clear();
  std::unique_lock lock(mutex_);
  waitForRoomLocked(lock);
  if (!open_) return {};
  const bool group = message.kind == kGroupTarget;
  // OPQ's send reply names no MsgRandom; an own message that has one is an echo or an event.
  const bool sendReply = message.own && message.msgRandom == 0;
  if (message.msgSeq != 0) {
    const std::vector<AgedMessage> candidates =
        candidatesLocked(group, group ? message.group : message.peer, message.msgSeq);
    if (const AgedMessage* match = pickIdentityMatch(candidates, message)) {
      return knownLocked(*match, message, lazy, sendReply);
    }
  }
  if (!group) {
    if (std::optional<AgedMessage> match = unnumberedMatchLocked(message, lazy, sendReply)) {
      return knownLocked(*match, message, lazy, sendReply);
    }
  }

  // The id about to be handed out must be within what the next-id file covers.
  const std::int64_t covered = idsBetween(nextId_, reservedNextId_);
  if (covered == 0 || covered > idBlock_) {
    if (covered == 0) idBlock_ = std::min(idBlock_ * 2, kMaxIdBlock);
    reserveIdsLocked();
  }
  const std::int32_t id = nextId_;
  nextId_ = id == kMaxId ? 1 : id + 1;
  Op op;
  op.message = std::move(message);
  op.message.id = id;
  op.message.position = nextPosition_++;
  op.lazy = std::move(lazy);
  op.keptSince = op.message.msgTime != 0 ? op.message.msgTime : nowSeconds();
  op.nextId = nextId_;
  forgetLocked(id);  // after a wrap: the entry that held the id is evicted
  raiseBoundLocked(op.message);
  rememberLocked(op.message, op.lazy, op.keptSince, sendReply);
  queueLocked(std::move(op));
  return {id, false};
}

bool MessageStore::queueFullLocked() const {
  return queue_.size() >= options_.maxQueuedRows || queuedBytes_ >= options_.maxQueuedBytes;
}

void MessageStore::hurryWriterLocked() {
  burst_ = true;
  {
    std::lock_guard lock(wakeMutex_);
    wakeWanted_ = true;
  }
  wake_.notify_one();
}

void MessageStore::queueLocked(Op op) {
  // The text a row holds (made segments are counted by the row bound alone).
  queuedBytes_ += sizeof(Op) + op.message.senderNickname.size() + op.message.segments.size();
  queue_.push_back(std::move(op));
  if (queue_.size() == kWakeQueued) hurryWriterLocked();
}

void MessageStore::waitForRoomLocked(std::unique_lock<std::mutex>& lock) {
  // The store's thread, in onFailure or onNotice, would wait for itself.
  if (!open_ || !queueFullLocked() || std::this_thread::get_id() == writerThread_) return;
  hurryWriterLocked();
  if (options_.beforeQueueWait) options_.beforeQueueWait(queue_.size());
  room_.wait_for(lock, options_.queueWait, [this] { return !open_ || !queueFullLocked(); });
}

void MessageStore::raiseBoundLocked(const StoredMessage& message) {
  const bool group = message.kind == kGroupTarget;
  if (group && message.msgSeq == 0) return;  // such a row is never looked for
  const Key key{group ? 1 : 0, group ? message.group : message.peer};
  auto bound = bounds_.chats.find(key);
  if (bound == bounds_.chats.end()) {
    // A chat left out of the bounds may have rows in the file beyond this one.
    if (!bounds_.complete) return;
    if (bounds_.chats.size() >= kMaxChatBounds) {
      bounds_.complete = false;
      return;
    }
    bound = bounds_.chats.emplace(key, ChatBound{}).first;
  }
  if (message.msgSeq != 0) {
    bound->second.maxSeq = std::max(bound->second.maxSeq, message.msgSeq);
  } else {
    bound->second.maxUnnumberedTime = std::max(bound->second.maxUnnumberedTime, message.msgTime);
  }
}

bool MessageStore::mayBeInFileLocked(bool group, std::int64_t owner, std::int64_t msgSeq) const {
  auto bound = bounds_.chats.find({group ? 1 : 0, owner});
  if (bound == bounds_.chats.end()) return !bounds_.complete;
  return msgSeq <= bound->second.maxSeq;
}

bool MessageStore::mayHaveUnnumberedLocked(std::int64_t peer, std::int64_t since) const {
  auto bound = bounds_.chats.find({0, peer});
  if (bound == bounds_.chats.end()) return !bounds_.complete;
  return since <= bound->second.maxUnnumberedTime;
}

std::optional<StoredMessage> MessageStore::find(std::int32_t id) {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  auto kept = kept_.find(id);
  if (kept != kept_.end()) return settledLocked(kept->second);
  if (memoryComplete_ || reader_ == nullptr) return std::nullopt;
  if (options_.onFileRead) options_.onFileRead();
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

MessageStore::HistoryKey MessageStore::historyKeyOf(const StoredMessage& message) {
  const std::int64_t chat = message.kind == kGroupTarget ? message.group : message.peer;
  return {static_cast<int>(message.kind), chat, message.position, message.id};
}

std::vector<StoredMessage> MessageStore::chatHistory(TargetType kind, std::int64_t chat,
                                                     std::int64_t beforePosition, size_t count) {
  std::lock_guard lock(mutex_);
  if (!open_ || count == 0) return {};
  const int kindKey = static_cast<int>(kind);
  // Memory's latest `count` before the bound, newest first.
  std::vector<StoredMessage> remembered;
  auto entry = historyIndex_.lower_bound({kindKey, chat, beforePosition, INT32_MIN});
  while (remembered.size() < count && entry != historyIndex_.begin()) {
    --entry;
    if (std::get<0>(*entry) != kindKey || std::get<1>(*entry) != chat) break;
    remembered.push_back(settledLocked(kept_.at(std::get<3>(*entry))));
  }
  // The file's, walked down its history index by position alone (down to the oldest of memory's
  // when memory has `count`: nothing older can be among the latest), each row read only when it
  // is among the latest `count` of both, counting memory's newer ones: the cost is that of the
  // rows given. A row whose id memory holds is memory's to give (a later fill-in, or a new
  // message under the id after a wrap).
  std::vector<StoredMessage> filed;
  if (!memoryComplete_ && reader_ != nullptr) {
    const bool group = kind == kGroupTarget;
    StatementUse walk(group ? reader_->groupHistory : reader_->privateHistory);
    sqlite3_bind_int64(walk.get(), 1, chat);
    sqlite3_bind_int64(walk.get(), 2, beforePosition);
    sqlite3_bind_int64(walk.get(), 3, remembered.size() == count ? remembered.back().position : 0);
    if (!group) sqlite3_bind_int(walk.get(), 4, kindKey);
    size_t newerInMemory = 0;
    while (sqlite3_step(walk.get()) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(walk.get(), 0);
      const std::int64_t position = sqlite3_column_int64(walk.get(), 1);
      if (kept_.count(static_cast<std::int32_t>(id)) != 0) continue;
      while (newerInMemory < remembered.size() && remembered[newerInMemory].position > position) {
        ++newerInMemory;
      }
      if (filed.size() + newerInMemory >= count) break;
      // The walk holds the read transaction open: the row is there.
      StatementUse row(reader_->findById);
      sqlite3_bind_int64(row.get(), 1, id);
      if (sqlite3_step(row.get()) == SQLITE_ROW) filed.push_back(readMessage(row.get()));
    }
  }
  // Both newest first: the latest `count` of the two, then oldest first.
  std::vector<StoredMessage> history;
  history.reserve(std::min(count, remembered.size() + filed.size()));
  auto fromMemory = remembered.begin();
  auto fromFile = filed.begin();
  while (history.size() < count && (fromMemory != remembered.end() || fromFile != filed.end())) {
    const bool takeMemory = fromFile == filed.end() || (fromMemory != remembered.end() &&
                                                        fromMemory->position > fromFile->position);
    history.push_back(std::move(takeMemory ? *fromMemory++ : *fromFile++));
  }
  std::reverse(history.begin(), history.end());
  return history;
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
  while (db_ != nullptr && pruneStepLocked(kPruneStep, ageCutoff(), true)) {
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
  heldEntries_.store(entries_, std::memory_order_relaxed);
  reportFailure(lock);
  return entries_;
}

std::int64_t MessageStore::sizeAtLastTick() const {
  return heldEntries_.load(std::memory_order_relaxed);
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

std::int64_t MessageStore::ageCutoff() const { return nowSeconds() - options_.maxAge.count(); }

bool MessageStore::pruneStepLocked(int limit, std::int64_t cutoff, bool exact) {
  if (!beginLocked()) return failLocked("begin");
  int deleted = 0;
  {
    StatementUse use(statements_->pruneByAge);
    sqlite3_bind_int64(use.get(), 1, cutoff);
    sqlite3_bind_int(use.get(), 2, limit);
    if (!deleteReturningLocked(use.get(), "drop old entries", &deleted)) return false;
  }
  // Past the bound by less than the margin, the oldest wait to go in one batch (down to the
  // bound, in one statement) rather than a few rows every tick.
  const std::int64_t bound = maxEntriesLocked();
  const std::int64_t margin = exact ? 0 : bound / kPruneMarginDivisor;
  const std::int64_t excess = entries_ - bound;
  if (excess > margin) {
    StatementUse use(statements_->pruneOldest);
    sqlite3_bind_int64(use.get(), 1, std::min<std::int64_t>(excess, limit + margin));
    int oldest = 0;
    if (!deleteReturningLocked(use.get(), "drop the oldest entries", &oldest)) return false;
  }
  return deleted == limit || entries_ > bound + margin;
}

std::int64_t MessageStore::nowSeconds() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void MessageStore::flushLoop() {
  threads::nameThisThread(threads::kMessageStore);
  {
    std::lock_guard lock(mutex_);
    writerThread_ = std::this_thread::get_id();
  }
  std::unique_lock lock(dbMutex_);
  while (!stopping_) {
    lock.unlock();
    bool hurried = false;
    {
      std::unique_lock wakeLock(wakeMutex_);
      hurried = wake_.wait_for(wakeLock, options_.flushInterval, [this] { return wakeWanted_; });
      wakeWanted_ = false;
    }
    lock.lock();
    if (stopping_ || db_ == nullptr) continue;
    const FileChange change = fileChangeLocked();
    if (change != FileChange::kNone) reopenLocked(change);
    // The rows drained here that the prune right after would delete are not written at all.
    const std::int64_t cutoff = ageCutoff();
    const size_t drained = drainLocked(cutoff);
    pruneStepLocked(kPruneStep, cutoff, false);
    commitLocked();
    heldEntries_.store(entries_, std::memory_order_relaxed);
    // Right after a commit no transaction is open, so a passive checkpoint copies the whole WAL
    // and the next transaction starts it over from the beginning. Only the writer's mutex is
    // held: store() and the look-ups go on meanwhile.
    if (db_ != nullptr && !inTransaction_ && walFrames_ >= kCheckpointFrames) {
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      walFrames_ = 0;
    }
    topUpIds();
    reportFailure(lock);
    // A tick that comes on time ends a quiet interval: a burst before it has been written.
    if (!hurried) giveBackMemory(lock);
    // Nothing came since the last tick: what is kept for the next messages goes.
    if (drained == 0) releaseIdleLocked();
  }
}

void MessageStore::releaseIdleLocked() {
  std::vector<Op>().swap(draining_);
  std::lock_guard guard(mutex_);
  if (queue_.empty()) std::vector<Op>().swap(queue_);
  releaseSparesLocked();
}

void MessageStore::giveBackMemory(std::unique_lock<std::mutex>& lock) {
  {
    std::lock_guard guard(mutex_);
    if (!burst_) return;
    burst_ = false;
    // Hash tables keep the buckets they grew to, vectors and deques their capacity.
    kept_.rehash(0);
    groupIndex_.rehash(0);
    privateIndex_.rehash(0);
    awaitingEcho_.rehash(0);
    awaitingReply_.rehash(0);
    unnumberedIndex_.rehash(0);
    keptOrder_.shrink_to_fit();
    queue_.shrink_to_fit();
    releaseSparesLocked();
    if (reader_ != nullptr) sqlite3_db_release_memory(reader_->db);
  }
  std::vector<Op>().swap(applied_);
  std::vector<Op>().swap(draining_);
  std::vector<std::int32_t>().swap(pruned_);
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
#if defined(__GLIBC__)
  // The burst's rows are freed, but glibc keeps the pages of its heaps until asked. Trimming
  // every arena takes a while: flush() and the rest need not wait for it.
  lock.unlock();
  malloc_trim(0);
  lock.lock();
#else
  (void)lock;
#endif
}

MessageStore::FileChange MessageStore::fileChangeLocked() {
  if (!persistent_ || path_.empty() || !fileIdentity_.known) return FileChange::kNone;
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    // Another error (a folder made unreadable) says nothing about the file.
    return errno == ENOENT || errno == ENOTDIR ? FileChange::kDeleted : FileChange::kNone;
  }
  const bool same = static_cast<std::uint64_t>(status.st_dev) == fileIdentity_.device &&
                    static_cast<std::uint64_t>(status.st_ino) == fileIdentity_.inode;
  return same ? FileChange::kNone : FileChange::kReplaced;
}

void MessageStore::reopenLocked(FileChange change) {
  const std::string what = path_.string() +
                           (change == FileChange::kDeleted ? " was deleted" : " was replaced") +
                           " while in use";
  // What the open transaction holds is in memory as well: it goes into the new file with the
  // rest of what memory holds.
  if (inTransaction_) execute(db_, "ROLLBACK");
  inTransaction_ = false;
  applied_.clear();
  pruned_.clear();
  // SQLite leaves the WAL of a file that moved when it closes: emptied, it cannot be taken for
  // the WAL of the next file at this path.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    reader_.reset();
  }
  closeDatabaseLocked();
  if (change == FileChange::kDeleted) {
    // A WAL and its index without their database belong to nothing.
    std::error_code ignored;
    fs::remove(path_.string() + "-wal", ignored);
    fs::remove(path_.string() + "-shm", ignored);
  }

  std::int32_t floorNextId = 0;
  {
    std::lock_guard lock(mutex_);
    floorNextId = nextId_;
  }
  std::string error;
  std::unique_ptr<Reader> reader;
  bool reopened = false;
  std::error_code folderError;
  fs::create_directories(path_.parent_path(), folderError);
  if (folderError) {
    error =
        "cannot create the folder " + path_.parent_path().string() + ": " + folderError.message();
  } else if (openDatabaseLocked(path_.string(), floorNextId, &error)) {
    reader = std::make_unique<Reader>();
    reopened = reader->open(path_.string(), &error);
    if (!reopened) {
      reader.reset();
      closeDatabaseLocked();
    }
  }
  if (!reopened) {
    std::string ignored;
    openDatabaseLocked(":memory:", 0, &ignored);
    persistent_ = false;
    pendingFailure_ = std::string(kFailurePrefix) + what + ", and the file there cannot be used (" +
                      error + ")" + std::string(kFailureSuffix);
  } else {
    fileIdentity_ = identityOf(path_);
    // A file with later ids than the sequence has moves it on, not back; its positions too.
    std::lock_guard lock(mutex_);
    nextId_ = laterId(nextId_, writtenNextId_);
    nextPosition_ = std::max(nextPosition_, lastPositionInFile_ + 1);
  }
  const bool fileWasEmpty = entries_ == 0;
  const std::int64_t fileNewest = newestInFile_;
  {
    std::lock_guard lock(idsMutex_);
    idsWritten_ = 0;  // it may be gone with the database: written again whatever it says
  }
  const bool wasPersistent = persistent_;
  carryOverLocked();
  if (wasPersistent && !persistent_) {
    // The new file failed as it was written: one line says both.
    pendingFailure_ = std::string(kFailurePrefix) + what + "; " +
                      (change == FileChange::kDeleted ? "the new file" : "the file now there") +
                      " failed: " + pendingFailure_.substr(kFailurePrefix.size());
  }
  std::int32_t nextId = 0;
  {
    std::lock_guard lock(mutex_);
    if (persistent_) {
      reader_ = std::move(reader);
      // What the file there held before is read now too.
      mergeBoundsLocked(fileBounds_);
    }
    fileBounds_ = {};
    memoryComplete_ = !persistent_ || fileWasEmpty;
    onlyInFileUntil_ = persistent_ ? fileNewest : 0;
    nextId = nextId_;
  }
  if (persistent_) {
    pendingNotice_ = "message store: " + what + "; going on in " +
                     (change == FileChange::kDeleted ? "a new file" : "the file now there") +
                     ", message ids go on from " + std::to_string(nextId);
  }
}

void MessageStore::carryOverLocked() {
  // A file that fails moves the store to memory: the messages go there instead.
  for (int attempt = 0; attempt < 2 && db_ != nullptr; ++attempt) {
    const bool wasPersistent = persistent_;
    if (carryOverOnceLocked() || !wasPersistent) return;
  }
}

bool MessageStore::carryOverOnceLocked() {
  std::vector<AgedMessage> carried;
  std::int32_t nextId = 0;
  {
    std::lock_guard lock(mutex_);
    nextId = nextId_;
    reserveIdsLocked();
    // Every queued row is of a message memory holds, as it stands now: they go in with it.
    queue_.clear();
    queuedBytes_ = 0;
    drainedSerial_ = keptSerial_;
    carried.reserve(kept_.size());
    for (auto& [id, kept] : kept_) carried.push_back({settledLocked(kept), kept.keptSince});
  }
  room_.notify_all();
  std::sort(carried.begin(), carried.end(),
            [](const AgedMessage& a, const AgedMessage& b) { return a.message.id < b.message.id; });
  if (!carried.empty() && !beginLocked()) return failLocked("begin");
  for (const AgedMessage& row : carried) {
    const StoredMessage& message = row.message;
    StatementUse use(statements_->replace);
    sqlite3_stmt* s = use.get();
    bindMessageRow(s, message, message.segments, row.keptSince);
    if (sqlite3_step(s) != SQLITE_DONE) return failLocked("carry the messages over");
  }
  writtenNextId_ = nextId;
  nextIdDirty_ = true;
  const bool wasPersistent = persistent_;
  commitLocked();
  if (db_ == nullptr || wasPersistent != persistent_) return false;
  // A replaced row is not counted by the statement: the table is counted instead.
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM messages", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    entries_ = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  return true;
}

std::int32_t MessageStore::writeIdFile(std::int32_t nextId, bool exact) {
  std::lock_guard lock(idsMutex_);
  if (idsPath_.empty()) return nextId;
  if (!exact && idsWritten_ != 0 && laterId(idsWritten_, nextId) == idsWritten_) {
    return idsWritten_;  // already as far ahead
  }
  std::string error;
  if (!replaceFile(idsPath_, std::to_string(nextId) + "\n", &error)) {
    if (!idsFailing_) {
      idsNotice_ = "message store: cannot keep the next message id in " + idsPath_.string() + " (" +
                   error + "); after a crash, ids of its last moments may come again";
    }
    idsFailing_ = true;
    // Taken as written all the same: a file that fails is tried again a block later, not on
    // every store.
    return nextId;
  }
  idsFailing_ = false;
  idsWritten_ = nextId;
  return nextId;
}

void MessageStore::reserveIdsLocked() {
  reservedNextId_ = writeIdFile(advanceId(nextId_, idBlock_), false);
}

void MessageStore::topUpIds() {
  std::int32_t nextId = 0;
  std::int32_t block = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || idsBetween(nextId_, reservedNextId_) >= idBlock_ / 2) return;
    nextId = nextId_;
    block = idBlock_;
  }
  const std::int32_t reserved = writeIdFile(advanceId(nextId, block), false);
  std::lock_guard lock(mutex_);
  // store() may have moved it further meanwhile; one the sequence has passed covers nothing.
  auto covered = [this](std::int32_t until) {
    const std::int64_t ids = idsBetween(nextId_, until);
    return ids > idBlock_ ? -1 : ids;
  };
  if (covered(reserved) > covered(reservedNextId_)) reservedNextId_ = reserved;
}

}  // namespace bridge
