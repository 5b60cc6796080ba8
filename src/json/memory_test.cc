// Memory after a huge document: once it is released, the process's resident size comes back
// near where it was, while the thread that parsed it lives on (as the links' delivery threads
// do). Built without sanitizers: their allocators keep freed memory on their own terms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "json/document.h"
#include "json/node.h"

namespace bridge {
namespace {

constexpr long kMiB = 1 << 20;

long residentBytes() {
  long size = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

std::string repeated(std::string_view piece, size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

struct BurstCase {
  const char* name;
  std::string text;
};

TEST(JsonMemoryTest, AHugeDocumentGivesItsMemoryBackOnRelease) {
  const BurstCase cases[] = {
      {"flat array of numbers", "[" + repeated("1,", 2'000'000) + "1]"},
      {"nested arrays", repeated("[", 1'000'000) + repeated("]", 1'000'000)},
      {"objects with texts",
       "[" + repeated(R"({"k":"a text that does not fit in a node"},)", 400'000) + "{}]"},
  };
  for (const BurstCase& c : cases) {
    long before = 0, peak = 0, after = 0;
    size_t cached = detail::cachedBlockBytes();
    bool parsed = false;
    // A fresh thread per case, measured while it still lives.
    std::thread worker([&] {
      before = residentBytes();
      {
        JsonDocument document;
        parsed = document.parse(c.text);
        peak = residentBytes();
      }
      after = residentBytes();
      cached = detail::cachedBlockBytes();
    });
    worker.join();
    ASSERT_TRUE(parsed) << c.name;
    // The document took real memory, so the check below means something.
    EXPECT_GT(peak - before, 150 * kMiB) << c.name;
    // What may stay: the thread's cache of freed blocks (at most 4 MiB) and the free top of
    // the thread's malloc heap below malloc's own trim threshold (which it raises to twice the
    // largest block it has mapped and unmapped, here a few MiB).
    EXPECT_LT(after - before, 40 * kMiB)
        << c.name << ": " << (peak - before) / kMiB << " MiB at the peak, "
        << (after - before) / kMiB << " MiB still taken";
    EXPECT_LE(cached, size_t{4} << 20) << c.name;
  }
}

}  // namespace
}  // namespace bridge
