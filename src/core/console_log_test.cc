#include "core/console_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

// Runs `body` with standard output going into a pipe; returns every byte written meanwhile.
template <typename Body>
std::string captureStdout(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::string captured;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) captured.append(chunk, n);
  });
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return captured;
}

TEST(ConsoleLogTest, WritesUtf8WithCrLf) {
  struct Case {
    std::string local, written;
  };
  const Case cases[] = {
      {"", "\r\n"},
      {"plain", "plain\r\n"},
      {"\xC4\xE3\xBA\xC3", "你好\r\n"},  // code page 936
      {"caf\\u00E9 \\uD83D\\uDE00", "café 😀\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureStdout([&] { consoleLog(c.local); }), c.written) << c.local;
  }
}

TEST(ConsoleLogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 100;
  // Longer than PIPE_BUF, so a line may take more than one write of the pipe.
  auto lineOf = [](int thread) { return std::string(6000, static_cast<char>('a' + thread)); };
  const std::string output = captureStdout([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) consoleLog(lineOf(t));
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::vector<int> counts(kThreads, 0);
  size_t start = 0;
  for (size_t end; (end = output.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = output.substr(start, end - start);
    const int thread = line.empty() ? -1 : line[0] - 'a';
    ASSERT_TRUE(thread >= 0 && thread < kThreads && line == lineOf(thread)) << "line at " << start;
    ++counts[thread];
  }
  EXPECT_EQ(start, output.size());
  EXPECT_EQ(counts, std::vector<int>(kThreads, kLinesEach));
}

}  // namespace
}  // namespace bridge
