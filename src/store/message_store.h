// MessageStore: every message the bridge sees or sends, kept in SQLite, and the OneBot message
// ids handed out for them.
//
// OneBot message ids are 32-bit integers that applications hand back (get_msg, delete_msg, reply
// segments), also after a restart of the bridge. The store gives each message an id in sequence
// (1 .. 2^31-1, then round to 1 again, evicting what still holds the id) and recognises a message
// it has seen by OPQ's identity of it, so the same message keeps its id across restarts:
//   - a group message:                 (group, MsgSeq)
//   - a private or temporary message:  (peer, MsgSeq, MsgRandom), where a message first stored
//     with MsgRandom 0 (OPQ's send reply has none) matches a later store of (peer, MsgSeq, R)
//     and gets R filled in.
//   - a private or temporary message with MsgSeq 0 (OPQ answers some friend sends with
//     {"MsgSeq":0,"MsgTime":T}, and a send request carries no MsgRandom of the bridge's
//     choosing): (peer, MsgRandom, MsgTime), where MsgTime may differ by kSendEchoSlack. A send
//     reply (own, no MsgRandom) and the echo of that send (own, with MsgRandom, MsgSeq 0 or not)
//     are the same message whichever comes first: the row that lacks a MsgRandom takes the
//     first own echo of that peer and time, preferring the same segments and the nearest time;
//     an own echo stored first is taken by the first send reply that has not already named a
//     message (memory alone knows that, so this order only works for the kKeptMessages
//     latest).
// A group message with MsgSeq 0, or a private one with neither MsgSeq nor MsgRandom that is not
// an own send, has no identity: each store of it is a new entry.
//
// Ids are never handed out twice, also across a crash and a lost file: the next id is kept
// beside the database in `idFilePath(path)` ("messages.next-id" for "messages.db"), a decimal
// line written atomically (a new file renamed over the old) a block of ids ahead of the
// sequence (kIdBlock, more during bursts); a database that starts, or starts again, goes on
// from the later of its own next id and that file's. On close() the file is brought back to
// the exact next id.
//
// Persistence: a SQLite file in WAL mode. store() never touches the database: it decides the
// id against an in-memory index of the messages stored since open() (and, for older ones, a
// read-only connection, which in WAL mode never waits for the writer) and queues the row. The
// store's thread writes the queued rows into one transaction and commits it every
// flushInterval (a crash loses at most that much), so a store costs a few microseconds and never
// waits for a commit or a checkpoint, and a look-up right after a store sees the message. Entries
// older than maxAge (by MsgTime, by the time of storing when MsgTime is 0) or beyond maxEntries
// (oldest first) are pruned by the store's thread in small steps, never per store. The count is
// kept in batches: between two prunes the file may hold up to a hundredth of maxEntries more
// (10,000 for 1,000,000); once past that, the oldest go in one statement, down to maxEntries, so
// most ticks delete nothing. prune() keeps both bounds exactly. A row already older than maxAge
// when the store's thread takes it is not written: that tick's prune would delete it in the same
// transaction (memory lets go of it at the commit, as of a pruned one).
//
// Bursts: the queue holds at most maxQueuedRows rows or maxQueuedBytes. A store() that finds it
// full wakes the store's thread and waits for it to take the queue, at most queueWait; that wait
// is the only back-pressure, and a row is never dropped: past the wait it is queued all the same
// (a writer stuck that long lets the queue grow by one row per waiting store and queueWait).
// Memory keeps kKeptMessages written messages, so a burst passes through it; once a burst has
// been written, the store's thread shrinks what grew and gives the freed memory back to the
// system (malloc_trim).
//
// Reads of the file: a message memory does not hold is looked for in the file only when the file
// may hold it. For every chat (group, or private peer) the store knows the highest MsgSeq (and,
// for private rows without MsgSeq, the latest MsgTime) the file may hold, read from the file at
// open() (for up to kMaxChatBounds chats; past that, chats it does not know are read) and raised
// by every store, so a message beyond that (the common case: a new message) costs no read.
//
// A file that is deleted or replaced while the store has it open is noticed on the store's next
// tick (the path no longer names the device and inode that were opened): the store tells
// Options::onNotice in one line, leaves the old file and opens what the path names now (a new
// file when nothing is there), writes the messages memory holds into it, and goes on with the
// same sequence of ids.
//
// Failure: nothing throws. A file that cannot be created, opened or written (no write right,
// disk full, not a database) makes open() report why and the store carry on in an in-memory
// database (kept to kInMemoryMaxEntries), so ids are still handed out; a write that fails later,
// or a new file that cannot be used, moves the store to memory the same way and reports it once
// through Options::onFailure. A next-id file that cannot be written is told once through
// Options::onNotice (until a write succeeds again); the store goes on without it.
//
// Segments: store() may take the segments' text as a function that makes it (SegmentsMaker, or
// a plain SegmentsFromSource with the text it reads), called once, when the text is first needed:
// by the store's thread as it writes the row, or by a look-up (or a store of the same message)
// that comes before, on its own thread. The function must own what it reads.
//
// Threads: every public operation may be called from any thread at any time. store() and the
// look-ups share one light mutex, held only for memory work and indexed reads; the database
// writer has its own mutex, which the store's thread ("message-store") holds to write, commit,
// checkpoint and prune, and which flush(), prune(), persistent() and size() take to write what is
// queued first (they may wait for a commit). open() and close() are ordered by a third mutex.
// The store's thread waits for its tick on a mutex of its own, which store() takes for a moment
// to hurry it (after any other), so that no wake-up is lost.
// store() writes the next-id file itself only when the sequence reaches the end of its block
// before the store's thread has moved it on (a burst of more than half a block in one tick).
// onFailure and onNotice run on whichever thread met the event, outside the mutexes; they may
// call store() and the look-ups, but not open() or close(); a store() on the store's own thread
// does not wait for room in the queue.
#ifndef BRIDGE_STORE_MESSAGE_STORE_H_
#define BRIDGE_STORE_MESSAGE_STORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/enums.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bridge {

// One message as the store keeps it. Zero numbers and empty texts mean "not known"; a later
// store of the same message fills them in.
struct StoredMessage {
  std::int32_t id = 0;             // the OneBot message id; ignored by store(), set by look-ups
  TargetType kind = kGroupTarget;  // kPrivateTarget, kGroupTarget or kTemporaryTarget
  std::int64_t group = 0;  // the group; for kTemporaryTarget the group the chat started in; else 0
  std::int64_t peer = 0;   // the other party of a private or temporary chat; 0 for kGroupTarget
  std::int64_t sender = 0;
  std::string senderNickname;
  std::int64_t msgSeq = 0;
  std::int64_t msgRandom = 0;
  std::int64_t msgTime = 0;  // Unix seconds
  std::int64_t msgUid = 0;   // exact 64-bit value (may exceed 2^53)
  bool own = false;          // sent by the bot's own account
  std::string segments;      // the message as OneBot segments, JSON text; opaque to the store
  // Its place in the order of storing, which unlike the id never wraps; ignored by store(), set
  // by look-ups.
  std::int64_t position = 0;
};

// A stored message with the time its age counts from (its MsgTime, else the time of storing).
struct AgedMessage {
  StoredMessage message;
  std::int64_t keptSince = 0;
};

// What store() did.
struct StoreResult {
  std::int32_t id = 0;  // the message's id; 0 only when not even the in-memory store can write
  bool known = false;   // the message was stored before (same identity)
};

// What open() did.
struct OpenResult {
  bool persistent = false;  // false: the store runs on its in-memory fallback
  std::string error;        // why the file could not be used; empty when persistent
};

class MessageStore {
 public:
  // The highest id; after it the sequence starts again at 1.
  static constexpr std::int32_t kMaxId = 0x7fffffff;
  // The bound of the in-memory fallback, whatever maxEntries says: memory, not disk, holds it.
  static constexpr std::int64_t kInMemoryMaxEntries = 10000;
  // How many written messages memory keeps for quick look-ups (a few MB): a quote, a recall or
  // an echo mostly names a message of the last seconds; older ones are read from the file.
  static constexpr std::int64_t kKeptMessages = 4000;
  // Queued rows that wake the writer before its next tick, so that a burst is written (and let
  // go of) as fast as the file takes it.
  static constexpr size_t kWakeQueued = 2000;
  // The queue's bounds by default (see Bursts above): a few transactions' worth.
  static constexpr size_t kMaxQueuedRows = 4096;
  static constexpr size_t kMaxQueuedBytes = 4 << 20;
  // The chats whose bounds memory keeps (see Reads of the file): more than a QQ account has
  // groups and friends, about a megabyte at most.
  static constexpr size_t kMaxChatBounds = 16384;
  // Ids the next-id file is written ahead of the sequence, at least and at most: a crash skips
  // no more. The block doubles each time store() finds it used up before the store's thread
  // moved it on, so that a burst writes the file a few times, not every kIdBlock ids.
  static constexpr std::int32_t kIdBlock = 1000;
  static constexpr std::int32_t kMaxIdBlock = 1 << 20;
  // How far apart (seconds) OPQ's MsgTime of a send reply and of its echo may be.
  static constexpr std::int64_t kSendEchoSlack = 2;

  struct Options {
    std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
    std::int64_t maxEntries = 1000000;
    // How often the open transaction is committed (and the bounds enforced).
    std::chrono::milliseconds flushInterval{100};
    // Unix seconds now; the store's only clock (the age of entries without MsgTime).
    std::function<std::int64_t()> clock;
    // Told why the store left its file for memory after open() succeeded. May be empty.
    std::function<void(const std::string& error)> onFailure;
    // Told what an operator should know that is no failure of the store: its file deleted or
    // replaced while in use (and what the store did), a next-id file it cannot write. May be
    // empty.
    std::function<void(const std::string& line)> onNotice;
    // The queue's bounds and how long a store() waits for room (see Bursts above).
    size_t maxQueuedRows = kMaxQueuedRows;
    size_t maxQueuedBytes = kMaxQueuedBytes;
    std::chrono::milliseconds queueWait{1000};
    // For tests: runs on the writer just before each commit, with the writer's mutex held.
    std::function<void()> beforeCommit;
    // For tests: runs on a store() that finds the queue full, with the rows queued, just before
    // it waits (with the store's mutex held).
    std::function<void(size_t queuedRows)> beforeQueueWait;
    // For tests: runs each time a look-up or a store() reads the file (with the store's mutex
    // held).
    std::function<void()> onFileRead;
  };

  // Makes the segments' text of a message (see Segments above).
  using SegmentsMaker = std::function<std::string()>;
  // Makes the segments' text from `source`; for the event path, where a function object that
  // holds its source would cost an allocation more per message.
  using SegmentsFromSource = std::string (*)(std::string_view source);

  // A closed store; look-ups find nothing and store() returns id 0 until open().
  MessageStore();
  explicit MessageStore(Options options);
  // close().
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // Opens or creates the database at `path` (creating its parent directories) and starts the
  // flush thread. When the file cannot be used, the result says why and the store runs in
  // memory instead. An empty path asks for memory without an error. A store already open is
  // closed first. A file of the first schema is brought up to this one as it opens (its rows
  // take their positions from the order of their ids; a second or so for 1,000,000).
  OpenResult open(const std::filesystem::path& path);

  // Commits what is pending, stops the flush thread and closes the database. Idempotent.
  void close();

  // Stores `message` and returns its id: the id it already has when its identity is known (the
  // fields unknown so far are filled in from `message`), else the next id of the sequence. May
  // wait for room in the queue (see Bursts above).
  StoreResult store(StoredMessage message);
  // The same, with the segments made by `segments` (message.segments is not read); an empty
  // function stores what message.segments holds.
  StoreResult store(StoredMessage message, SegmentsMaker segments);
  // The same, with the segments made by `make` from `source`, which the store keeps until then.
  StoreResult store(StoredMessage message, std::string source, SegmentsFromSource make);

  // The message with `id`, or nothing.
  std::optional<StoredMessage> find(std::int32_t id);
  // The group message (group, msgSeq), or nothing.
  std::optional<StoredMessage> findGroupMessage(std::int64_t group, std::int64_t msgSeq);
  // A private or temporary message with `peer` and `msgSeq` (the one with the latest MsgTime
  // when several MsgRandoms share them), or nothing.
  std::optional<StoredMessage> findPrivateMessage(std::int64_t peer, std::int64_t msgSeq);

  // A chat's history: the latest `count` of its messages stored before `beforePosition` (the
  // StoredMessage::position of a look-up, or kLatest for the newest), oldest first. The chat is
  // a group (kGroupTarget and the group) or a private or temporary chat (its kind and the peer).
  // Ordered by storing, not by id, so a sequence that wrapped comes out in order; memory and the
  // file are read through an index each, so the cost is that of `count` rows, whatever the size.
  static constexpr std::int64_t kLatest = INT64_MAX;
  std::vector<StoredMessage> chatHistory(TargetType kind, std::int64_t chat,
                                         std::int64_t beforePosition, size_t count);

  // Commits the open transaction now.
  void flush();
  // Enforces both bounds now, completely (the flush thread does it in steps).
  void prune();

  // Whether the store writes to its file (false: in memory or closed).
  bool persistent();
  // The number of entries held.
  std::int64_t size();
  // The number as of the store thread's last tick (a flushInterval ago at most): never waits,
  // for a status or metrics read that must not wait for a commit.
  std::int64_t sizeAtLastTick() const;

  // The file that keeps the next id beside the database at `path`.
  static std::filesystem::path idFilePath(const std::filesystem::path& path);

 private:
  struct Statements;
  struct Reader;
  class LazySegments;
  // A row for the writer: a new entry, or what a later store fills in of an entry.
  struct Op {
    bool insert = true;
    StoredMessage message;               // with its id
    std::shared_ptr<LazySegments> lazy;  // makes message.segments; or nullptr
    std::int64_t keptSince = 0;          // for an insert
    std::int32_t nextId = 0;             // for an insert: the sequence's next id after it
  };
  // A message remembered in memory; `serial` orders them (a fill-in remembers it again).
  struct Kept {
    StoredMessage message;
    std::shared_ptr<LazySegments> lazy;  // makes message.segments; or nullptr (see settledLocked)
    std::int64_t keptSince = 0;
    std::uint64_t serial = 0;
    bool namedBySend = false;  // a send reply resolved to it: no other send reply may take it
  };
  // What the file may hold of one chat (see Reads of the file).
  struct ChatBound {
    std::int64_t maxSeq = INT64_MIN;             // the highest MsgSeq of its rows with one
    std::int64_t maxUnnumberedTime = INT64_MIN;  // private: the latest MsgTime of rows without
  };

  struct PairHash {
    size_t operator()(const std::pair<std::int64_t, std::int64_t>& key) const {
      return std::hash<std::int64_t>()(key.first) * 1000003u ^
             std::hash<std::int64_t>()(key.second);
    }
  };
  using Key = std::pair<std::int64_t, std::int64_t>;
  // A remembered message in its chat's history: (kind, group or peer, position, id).
  using HistoryKey = std::tuple<int, std::int64_t, std::int64_t, std::int32_t>;
  static HistoryKey historyKeyOf(const StoredMessage& message);
  // The bounds of chats by {1 for a group, else 0; the group or the peer}; `complete` when every
  // chat the file holds rows of is there.
  struct ChatBounds {
    std::unordered_map<Key, ChatBound, PairHash> chats;
    bool complete = true;
  };
  // Which file the store opened, to notice another one at its path.
  struct FileIdentity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  static FileIdentity identityOf(const std::filesystem::path& path);  // unknown when none

  void closeLocked();  // with lifecycleMutex_ held
  // With dbMutex_ held. A database whose next id is before `floorNextId` starts from it.
  bool openDatabaseLocked(const std::string& location, std::int32_t floorNextId,
                          std::string* error);
  void closeDatabaseLocked();
  // Gives a file of schema 1 its position column, within the open transaction; false on failure.
  bool addPositionsLocked();
  // The bounds of the chats in the open database (see Reads of the file); incomplete and empty
  // when it cannot be read.
  static ChatBounds readBounds(sqlite3* db);
  // Takes in the bounds of a file the store now reads too; with mutex_ held.
  void mergeBoundsLocked(const ChatBounds& file);
  enum class FileChange { kNone, kDeleted, kReplaced };
  // Whether path_ still names the file that was opened.
  FileChange fileChangeLocked();
  // Leaves the open file for what path_ names now (or memory when that cannot be used), taking
  // along what memory holds.
  void reopenLocked(FileChange change);
  // Writes every message memory holds into the (new) database, which then goes on from the
  // sequence's next id; with mutex_ taken inside.
  void carryOverLocked();
  bool carryOverOnceLocked();  // false when the database failed (see failLocked)
  // Writes what is queued into the open transaction; an insert kept since before `prunedBefore`
  // (Unix seconds), which the prune about to follow would delete, is not written.
  // Returns how many rows it took.
  static constexpr std::int64_t kNoAgeCutoff = INT64_MIN;
  size_t drainLocked(std::int64_t prunedBefore = kNoAgeCutoff);
  // Writes `op`, moved into applied_ when it is written (see drainLocked for `prunedBefore`).
  bool applyLocked(Op& op, std::int64_t prunedBefore);
  bool beginLocked();
  void commitLocked();
  // Deletes up to `limit` entries kept since before `cutoff` and, past the bound of entries by
  // more than its margin (by anything when `exact`), the oldest down to the bound (`limit` more
  // than the margin at most); true while more are due.
  bool pruneStepLocked(int limit, std::int64_t cutoff, bool exact);
  // The time before which an entry is too old to keep (Unix seconds).
  std::int64_t ageCutoff() const;
  std::int64_t maxEntriesLocked() const;
  // Notes why `step` failed and, for the file, moves the store to memory. Always false.
  bool failLocked(const char* step);
  // Tells onFailure and onNotice of what is pending, with dbMutex_ released during the calls.
  void reportFailure(std::unique_lock<std::mutex>& lock);
  void trimLocked();  // with dbMutex_ and mutex_ held
  bool deleteReturningLocked(sqlite3_stmt* statement, const char* step, int* deleted);
  // After a burst: shrinks what grew and gives freed memory back; with dbMutex_ held by `lock`.
  void giveBackMemory(std::unique_lock<std::mutex>& lock);
  // With mutex_ held.
  bool queueFullLocked() const;
  void hurryWriterLocked();  // an early tick, and memory given back after it
  void queueLocked(Op op);
  // Waits for room in a full queue, at most options_.queueWait, with `lock` let go meanwhile.
  void waitForRoomLocked(std::unique_lock<std::mutex>& lock);
  // Raises the bound of `message`'s chat to it (the row as the file will hold it).
  void raiseBoundLocked(const StoredMessage& message);
  // Whether the file may hold the row (group or peer, MsgSeq), or a private row without MsgSeq
  // of `peer` whose MsgTime is `since` or later.
  bool mayBeInFileLocked(bool group, std::int64_t owner, std::int64_t msgSeq) const;
  bool mayHaveUnnumberedLocked(std::int64_t peer, std::int64_t since) const;
  void rememberLocked(const StoredMessage& message, std::shared_ptr<LazySegments> lazy,
                      std::int64_t keptSince, bool namedBySend);
  // The kept message with its segments' text made.
  const StoredMessage& settledLocked(Kept& kept);
  // Forgets the message with `id`, its nodes kept as spares for the next ones.
  void forgetLocked(std::int32_t id);
  void releaseSparesLocked();  // with mutex_ held
  // On a tick that took no rows: lets go of the spares and the queue's buffers; with dbMutex_
  // held.
  void releaseIdleLocked();
  void indexLocked(const Kept& kept);
  void unindexLocked(const Kept& kept);
  // The candidates for an identity: remembered ones, then the database's not superseded.
  std::vector<AgedMessage> candidatesLocked(bool group, std::int64_t owner, std::int64_t msgSeq);
  // The row a private message is matched to by peer, MsgRandom and time (see above), or nothing.
  // `lazy` makes message's segments, or is nullptr.
  std::optional<AgedMessage> unnumberedMatchLocked(const StoredMessage& message,
                                                   const std::shared_ptr<LazySegments>& lazy,
                                                   bool sendReply);
  // Makes `match` the entry of `message`, filling in what it lacked.
  StoreResult knownLocked(const AgedMessage& match, const StoredMessage& message,
                          const std::shared_ptr<LazySegments>& lazy, bool sendReply);
  // Moves the next-id file a block ahead of nextId_.
  void reserveIdsLocked();
  std::int64_t nowSeconds() const;
  void flushLoop();

  // store() with the segments made by `lazy`, or message.segments when it is nullptr.
  StoreResult storeLazily(StoredMessage message, std::shared_ptr<LazySegments> lazy);

  // Writes `nextId` into the next-id file (see above) unless it already holds a later one (or,
  // `exact`, whatever it holds); the value the store may count on. Takes idsMutex_, after
  // mutex_ or alone.
  std::int32_t writeIdFile(std::int32_t nextId, bool exact);
  // Moves the file ahead when less than half a block is left (the store's thread).
  void topUpIds();

  const Options options_;

  // The event path's state.
  std::mutex mutex_;
  bool open_ = false;                // guarded by mutex_
  std::int32_t nextId_ = 1;          // guarded by mutex_
  std::int64_t nextPosition_ = 1;    // guarded by mutex_: the next new message's position
  std::int32_t reservedNextId_ = 1;  // guarded by mutex_: the next-id file's value, as told
  std::int32_t idBlock_ = kIdBlock;  // guarded by mutex_: how far ahead the file is written
  std::vector<Op> queue_;            // guarded by mutex_: rows not yet written
  size_t queuedBytes_ = 0;           // guarded by mutex_: their size, roughly
  std::condition_variable room_;     // with mutex_: the writer took the queue, or the store closed
  bool burst_ = false;               // guarded by mutex_: the writer was hurried since memory was
                                     // last given back
  std::thread::id writerThread_;     // guarded by mutex_: the store's thread while it runs
  ChatBounds bounds_;                // guarded by mutex_: what the file may hold, by chat
  std::unique_ptr<Reader> reader_;   // guarded by mutex_: the file, read-only; or nullptr
  std::unordered_map<std::int32_t, Kept> kept_;  // guarded by mutex_: stored since open, by id
  std::deque<std::pair<std::uint64_t, std::int32_t>> keptOrder_;  // guarded by mutex_: oldest first
  std::uint64_t keptSerial_ = 0;  // guarded by mutex_: serial of the last remembered
  bool memoryComplete_ = true;    // guarded by mutex_: the database holds nothing more
  // guarded by mutex_: no row the database holds and memory does not is newer (by keptSince)
  std::int64_t onlyInFileUntil_ = 0;
  std::unordered_map<Key, std::int32_t, PairHash> groupIndex_;         // guarded by mutex_
  std::unordered_multimap<Key, std::int32_t, PairHash> privateIndex_;  // guarded by mutex_
  // guarded by mutex_: for the matches without MsgSeq, by (peer, MsgTime) the send replies
  // still without MsgRandom and the own messages with one that no send reply named, and by
  // (peer, MsgRandom) the private messages without MsgSeq
  std::unordered_multimap<Key, std::int32_t, PairHash> awaitingEcho_;
  std::unordered_multimap<Key, std::int32_t, PairHash> awaitingReply_;
  std::unordered_multimap<Key, std::int32_t, PairHash> unnumberedIndex_;
  std::set<HistoryKey> historyIndex_;  // guarded by mutex_: what memory holds, by chat in order
  // guarded by mutex_: the nodes of forgotten messages, for the next ones: most messages cost
  // the event path no allocation for memory's containers, nor the store's thread a free
  std::vector<std::unordered_map<std::int32_t, Kept>::node_type> spareKept_;
  std::vector<std::unordered_map<Key, std::int32_t, PairHash>::node_type> spareGroupIndex_;
  std::vector<std::set<HistoryKey>::node_type> spareHistory_;

  // The writer's state.
  std::mutex dbMutex_;
  sqlite3* db_ = nullptr;                   // guarded by dbMutex_
  std::unique_ptr<Statements> statements_;  // guarded by dbMutex_
  std::filesystem::path path_;              // guarded by dbMutex_: the file asked for; or empty
  FileIdentity fileIdentity_;               // guarded by dbMutex_: of the file db_ opened
  bool persistent_ = false;                 // guarded by dbMutex_
  bool inTransaction_ = false;              // guarded by dbMutex_
  bool stopping_ = false;                   // guarded by dbMutex_
  std::int32_t writtenNextId_ = 0;          // guarded by dbMutex_: the next id once written
  bool nextIdDirty_ = false;                // guarded by dbMutex_: differs from the meta table
  std::int64_t entries_ = 0;                // guarded by dbMutex_
  std::atomic<std::int64_t> heldEntries_{0};  // entries_ as of the last tick; read without a lock
  std::int64_t newestInFile_ = 0;           // guarded by dbMutex_: keptSince of the newest, at open
  std::int64_t lastPositionInFile_ = 0;     // guarded by dbMutex_: the highest position, at open
  ChatBounds fileBounds_;                   // guarded by dbMutex_: of db_ at its open, until taken
  std::int64_t walFrames_ = 0;              // guarded by dbMutex_: frames in the WAL at last commit
  std::uint64_t drainedSerial_ = 0;         // guarded by dbMutex_: remembered up to it is written
  std::uint64_t committedSerial_ = 0;       // guarded by dbMutex_: remembered up to it is committed
  std::vector<Op> applied_;                 // guarded by dbMutex_: in the open transaction
  std::vector<Op> draining_;                // guarded by dbMutex_: the last drain's buffer
  std::vector<std::int32_t> pruned_;        // guarded by dbMutex_: deleted, not yet committed
  std::string pendingFailure_;              // guarded by dbMutex_: for onFailure, not yet told
  std::string pendingNotice_;               // guarded by dbMutex_: for onNotice, not yet told

  // The store's thread waits for its next tick here, or to be hurried or stopped sooner.
  std::mutex wakeMutex_;
  std::condition_variable wake_;  // with wakeMutex_
  bool wakeWanted_ = false;       // guarded by wakeMutex_

  // The next-id file.
  std::mutex idsMutex_;
  std::filesystem::path idsPath_;  // guarded by idsMutex_: empty while none is kept
  std::int32_t idsWritten_ = 0;    // guarded by idsMutex_: the value in the file; 0 unknown
  bool idsFailing_ = false;        // guarded by idsMutex_: the last write failed (told once)
  std::string idsNotice_;          // guarded by idsMutex_: for onNotice, not yet told

  std::mutex lifecycleMutex_;  // orders open() and close()
  std::thread flusher_;        // guarded by lifecycleMutex_
};

}  // namespace bridge

#endif  // BRIDGE_STORE_MESSAGE_STORE_H_
