// Console lines of the bridge process about its OneBot link: the banner of each connection that
// proved itself, the events kept while the application was away, and what a stop left unwritten.
//
// Pure functions (local text); any thread.
#ifndef BRIDGE_APP_CONSOLE_LINES_H_
#define BRIDGE_APP_CONSOLE_LINES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "links/kept_frames.h"

namespace bridge {

// The seven banner lines of a connection of the OneBot link to `url`.
std::vector<std::string> oneBotBannerLines(std::string_view url);

// The console line about the events kept while the application was away (local text); empty
// when none was kept or lost.
std::string keptEventsLine(const KeptFrameReport& report);

// The console line of a stop about the events taken from OPQ (local text): how many were taken
// in all, and whether each one the application was to get was written to it. `unhandled`: taken
// but not run through the intake before the stop's time ran out; `unwritten`: events the OneBot
// link still kept when its connection had ended (the application was away, or did not take them
// in time). Empty when nothing was taken and nothing is left.
std::string stopEventsLine(uint64_t taken, uint64_t unhandled, size_t unwritten);

}  // namespace bridge

#endif  // BRIDGE_APP_CONSOLE_LINES_H_
