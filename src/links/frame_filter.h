// Two pieces of the WebSocket client's read path that work on bytes alone.
//
// Beast checks the UTF-8 of every text frame and fails the whole connection (close code 1007)
// on one bad byte; at thousands of events a second the time until the next connection loses
// thousands of events for one broken nickname. TextFrameMarker therefore reads the byte stream
// a server sends to the client, right after the HTTP upgrade response, and marks each text
// frame as binary before Beast parses it, remembering in order which messages were text. The
// client then repairs the text itself with replaceInvalidUtf8 and the connection stays up.
//
// Pure code; one TextFrameMarker per connection, used by one thread at a time.
#ifndef BRIDGE_LINKS_FRAME_FILTER_H_
#define BRIDGE_LINKS_FRAME_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace bridge {

// Replaces every ill-formed sequence of `text` (stray continuation bytes, truncated sequences,
// overlong forms, encoded surrogates, values above U+10FFFF) with U+FFFD, one per maximal
// subpart as the Unicode standard recommends. Returns the number of replacements; 0 leaves the
// text untouched.
size_t replaceInvalidUtf8(std::string& text);

class TextFrameMarker {
 public:
  // Scans bytes as they arrive, in order, rewriting in place the opcode of each text frame
  // (1) to binary (2). Bytes up to the end of the HTTP response head ("\r\n\r\n") pass
  // untouched. Frames may be split anywhere across calls.
  void scan(char* data, size_t size);

  // Whether the oldest message not yet taken began as a text frame; false when none is known.
  // Each data frame that starts a message (opcode 1 or 2) adds one entry.
  bool takeMessageWasText();

 private:
  enum class State { kResponseHead, kHeader, kPayload };

  State state_ = State::kResponseHead;
  int headMatched_ = 0;  // bytes of "\r\n\r\n" matched so far
  unsigned char header_[14] = {};
  size_t headerHave_ = 0;
  size_t headerNeed_ = 2;
  uint64_t payloadLeft_ = 0;
  std::deque<bool> messageIsText_;
};

}  // namespace bridge

#endif  // BRIDGE_LINKS_FRAME_FILTER_H_
