// consoleLog: the bridge's console log. Every log line of the system is one call.
//
// May be called from any thread at once; lines never interleave.
#ifndef BRIDGE_CORE_CONSOLE_LOG_H_
#define BRIDGE_CORE_CONSOLE_LOG_H_

#include <string_view>

namespace bridge {

// Writes one line to standard output: the local text (code page 936, \uXXXX escapes allowed)
// converted to UTF-8 with localToUtf8, then CR LF, in one write. Nothing is put in front of the
// text. A failed write is ignored.
void consoleLog(std::string_view text);

}  // namespace bridge

#endif  // BRIDGE_CORE_CONSOLE_LOG_H_
