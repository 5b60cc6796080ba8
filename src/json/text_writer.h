// JsonTextWriter: JSON text in code page 936 written straight into a string, byte for byte as
// JsonDocument::toText writes the same values (compact; in strings \" \\ \/ \b \t \n \f \r
// escaped, other bytes as they are; each character of a text as code page 936 holds it, the
// way a text put into a document and serialized comes out). For the texts the event path writes
// once per event, where building a document only to serialize it costs more than the event.
//
// The caller writes a well-formed sequence (a key before each member's value, objects closed
// in order); nothing checks it. Keys are written as given and must need no escape.
//
// Not thread-safe; any thread may use its own writer.
#ifndef BRIDGE_JSON_TEXT_WRITER_H_
#define BRIDGE_JSON_TEXT_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

class JsonTextWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void beginObject(std::string_view key) {
    member(key);
    open('{');
  }
  void endObject() {
    out_.push_back('}');
    first_ = false;
  }
  void text(std::string_view key, std::string_view local) {
    member(key);
    appendString(local);
  }
  void integer(std::string_view key, int64_t value);
  void null(std::string_view key) {
    member(key);
    out_.append("null");
  }
  // A value already written as JSON text (local, as toText writes it).
  void raw(std::string_view key, std::string_view json) {
    member(key);
    out_.append(json);
  }

 private:
  void open(char bracket) {
    out_.push_back(bracket);
    first_ = true;
  }
  void member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }
  void appendString(std::string_view local);

  std::string& out_;
  bool first_ = true;  // the next member is the first of its object
};

}  // namespace bridge

#endif  // BRIDGE_JSON_TEXT_WRITER_H_
