// Feeds arbitrary bytes to JsonDocument::parse (the first byte picks the options), then
// serializes, reads and writes the result; and reads the same bytes as a peer's UTF-8 with
// parseUtf8, which must give what parse gives for their local text (utf8JsonToLocal). Any
// crash, sanitizer report or broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/text_templates.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool decode = (options & 1) != 0;
  const bool ignoreOuter = (options & 2) != 0;

  bridge::JsonDocument doc;
  int code = 1, position = -1;
  const bool ok = doc.parse(text, decode, ignoreOuter, &code, &position);
  check(ok == (code == 0));
  check(code == 0 || code == -3 || code == -4 || code == -5 || code == -6);
  check(position >= 0);

  const std::string compact = doc.toText();
  const std::string pretty = doc.toText({}, true);
  const std::string raw = doc.toText({}, false, false);
  check(!compact.empty());
  if (!ok) check(compact == "{}" || compact == "[]" || doc.count() == 0);

  // What the serializer wrote parses again (a decoded \u0000 would cut the text short).
  if (ok && !decode) {
    bridge::JsonDocument again;
    check(again.parse(compact));
    bridge::JsonDocument fromPretty;
    check(fromPretty.parse(pretty));
  }

  const char* paths[] = {"", "a", "[0]", "a.b", "[0][0]", "a[1].b", "\\.", "x[-1]"};
  for (const char* path : paths) {
    (void)doc.count(path);
    (void)doc.getText(path);
    (void)doc.getInt64(path);
    (void)doc.getReal(path);
    (void)doc.getBool(path);
    (void)doc.getLiteral(path);
    (void)doc.typeAt(path);
    (void)doc.keyAt(path);
    (void)doc.exists(path);
  }
  // The input's head as a path, in both forms: reads with any path, writes when the path
  // has no index (an index could ask for billions of padding elements).
  const std::string_view path = text.substr(0, 64);
  (void)doc.count(path);
  (void)doc.getText(path);
  (void)doc.typeAt(path);
  (void)doc.exists(path);
  (void)doc.getTextUtf16(path);
  (void)doc.countUtf16(path);
  if (path.find(']') == std::string_view::npos) {
    bridge::JsonDocument scratch = doc.cloneAt({});
    check(scratch.setText(path, "w"));
    check(scratch.getText(path) == "w");
    check(scratch.setTextUtf16(path, std::string("w\0", 2)));
  }

  std::vector<std::string> keys;
  check(doc.keys({}, keys) == static_cast<int>(keys.size()));
  std::vector<bridge::JsonDocument> views;
  check(doc.elements({}, views) == doc.count());

  bridge::JsonDocument copy = doc.cloneAt({});
  check(copy.count() == doc.count());
  (void)doc.toUtf16();

  // Write paths through the parsed tree.
  bridge::JsonDocument view = doc.getElement({}, 0);
  check(doc.setText("fuzz.path[2].x", "v"));
  check(doc.getText("fuzz.path[2].x") == "v");
  check(doc.setInt64("a", -5));
  (void)doc.setElement("list", 1, copy);
  (void)doc.appendElement("[1]", view);
  (void)doc.mergeText({}, text, decode, true);
  (void)doc.sortMembers({});
  (void)doc.removeElement("list", 0);
  doc.emptyAt("a");
  (void)doc.toText({}, true);
  (void)view.toText();

  // The UTF-8 parse against the parse of the local text: the same outcome and the same tree,
  // under any options, into a new document and into one that held a tree.
  const bridge::JsonParseOptions utf8Options{
      .decodeUnicodeEscapes = decode,
      .ignoreOuterText = ignoreOuter,
      .maxDepth = (options & 8) != 0 ? 4u : 0u,
      .strict = (options & 4) != 0,
  };
  const std::string local = bridge::utf8JsonToLocal(text);
  for (bool used : {false, true}) {
    bridge::JsonDocument before, after;
    if (used) {
      check(before.parse("[1,{\"k\":\"v\"}]"));
      check(after.parse("[1,{\"k\":\"v\"}]"));
    }
    int beforeCode = 1, beforePosition = -1, afterCode = 2, afterPosition = -2;
    const bool beforeOk = before.parse(local, utf8Options, &beforeCode, &beforePosition);
    const bool afterOk = after.parseUtf8(text, utf8Options, &afterCode, &afterPosition);
    check(afterOk == beforeOk);
    check(afterCode == beforeCode);
    check(afterPosition == beforePosition);
    check(after.toUtf16() == before.toUtf16());
  }

  bridge::JsonDocument wide;
  (void)wide.parseUtf16(text, decode, ignoreOuter);
  (void)wide.toUtf16();
  (void)wide.toText();
  return 0;
}
