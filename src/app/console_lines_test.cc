#include "app/console_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace bridge {
namespace {

TEST(KeptEventsLineTest, SaysWhatWasKeptAndWhatWasLost) {
  const std::string kept =
      "[OneBot link] 1000 events kept while the application was away now go out, in order";
  const std::string full =
      "; 20 older ones were dropped because the buffer was full (--event-buffer, "
      "--event-buffer-bytes)";
  const std::string old = "; 3 were dropped as too old to answer (--event-max-age)";
  const struct {
    KeptFrameReport report;
    std::string line;
  } cases[] = {
      {{0, 0, 0}, ""},
      {{1000, 0, 0}, kept},
      {{1, 0, 0}, "[OneBot link] 1 event kept while the application was away now go out, in order"},
      {{1000, 20, 0}, kept + full},
      {{1000, 0, 3}, kept + old},
      {{1000, 20, 3}, kept + full + old},
      {{0, 0, 3},
       "[OneBot link] 0 events kept while the application was away now go out, in order" + old},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptEventsLine(c.report), c.line) << c.report.waiting;
  }
}

TEST(StopEventsLineTest, SaysWhetherEveryEventTakenFromOpqWasWritten) {
  const struct {
    uint64_t taken, unhandled;
    size_t unwritten;
    std::string line;
  } cases[] = {
      {0, 0, 0, ""},
      {28311, 0, 0,
       "[bridge] stop: 28311 events taken from OPQ in all; every one for the application was "
       "written to it"},
      {1, 0, 0,
       "[bridge] stop: 1 event taken from OPQ in all; every one for the application was written "
       "to it"},
      {500, 40, 0,
       "[bridge] stop: 500 events taken from OPQ in all; 40 were not handled in the "
       "stop's time"},
      {500, 0, 1,
       "[bridge] stop: 500 events taken from OPQ in all; 1 event for the application was not "
       "written to it (it was away, or did not take them in the stop's time)"},
      {500, 40, 16,
       "[bridge] stop: 500 events taken from OPQ in all; 40 were not handled in the stop's time, "
       "and 16 events for the application were not written to it (it was away, or did not take "
       "them in the stop's time)"},
      // Kept from before OPQ was ever read (a restart of the application only).
      {0, 0, 3,
       "[bridge] stop: 0 events taken from OPQ in all; 3 events for the application were not "
       "written to it (it was away, or did not take them in the stop's time)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stopEventsLine(c.taken, c.unhandled, c.unwritten), c.line) << c.taken;
  }
}

}  // namespace
}  // namespace bridge
