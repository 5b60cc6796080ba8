#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/exposition_parser.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace bridge {
namespace {

using fakes::ExpositionText;
using fakes::parseExposition;

ExpositionText parsed(const MetricsRegistry& registry) {
  const std::string text = writeExposition(registry.collect());
  ExpositionText read = parseExposition(text);
  EXPECT_TRUE(read.ok) << read.error << "\n" << text;
  return read;
}

TEST(MetricsTest, LabelValuesOfAnyKindReadBackAsTheyWere) {
  const std::vector<std::string> values = {
      "plain", "ws_reverse[0] Event", "back\\slash",     "a \"quote\"", "line\nbreak", "你好 😀",
      "",      "trailing\\",          "\\n not a break",
  };
  MetricsRegistry registry;
  Family<Counter>& family =
      registry.counterFamily("test_total", "A help\\text\nover lines.", {"value"});
  for (size_t i = 0; i < values.size(); ++i) family.with({values[i]}).add(i + 1);
  const ExpositionText read = parsed(registry);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.types.at("test_total"), "counter");
  EXPECT_EQ(read.help.at("test_total"), "A help\\text\nover lines.");
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(read.value("test_total", {{"value", values[i]}}), static_cast<double>(i + 1))
        << values[i];
  }
  EXPECT_EQ(read.samples.size(), values.size());
}

TEST(MetricsTest, ValuesAreWrittenAsTheFormatReadsThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1e15, "1000000000000000"},
      {0.25, "0.25"},
      {0.005, "0.005"},
      {1.0 / 3, "0.3333333333333333"},
      {1e300, "1e+300"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMetricValue(c.value), c.text) << c.value;
}

TEST(MetricsTest, AHistogramCountsEachObservationInItsBucketAndAllAbove) {
  MetricsRegistry registry;
  Family<Histogram>& calls =
      registry.histogramFamily("call_seconds", "Call times.", {"cmd"}, {0.1, 1, 0.5});
  for (double seconds : {0.05, 0.1, 0.3, 0.7, 3.0}) calls.with({"A"}).observe(seconds);
  calls.with({"B"}).observe(0.2);
  const ExpositionText read = parsed(registry);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.types.at("call_seconds"), "histogram");
  // An observation equal to a bound is in that bound's bucket ("le").
  const struct {
    const char* le;
    double a, b;
  } buckets[] = {{"0.1", 2, 0}, {"0.5", 3, 1}, {"1", 4, 1}, {"+Inf", 5, 1}};
  for (const auto& bucket : buckets) {
    EXPECT_EQ(read.value("call_seconds_bucket", {{"cmd", "A"}, {"le", bucket.le}}), bucket.a)
        << bucket.le;
    EXPECT_EQ(read.value("call_seconds_bucket", {{"cmd", "B"}, {"le", bucket.le}}), bucket.b)
        << bucket.le;
  }
  EXPECT_EQ(read.value("call_seconds_count", {{"cmd", "A"}}), 5);
  EXPECT_NEAR(*read.value("call_seconds_sum", {{"cmd", "A"}}), 4.15, 1e-9);
}

TEST(MetricsTest, ThreadsRecordingAtOnceLoseNothingAndMakeOneChildPerLabelSet) {
  MetricsRegistry registry;
  Family<Counter>& family = registry.counterFamily("hits_total", "Hits.", {"who", "code"});
  Gauge& gauge = registry.gauge("level", "A level.");
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every thread meets every label set, most of them for the first time at once.
        family.with({"w" + std::to_string(i % 50), std::to_string(i % 3)}).add();
        gauge.add(t % 2 == 0 ? 1 : -1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const ExpositionText read = parsed(registry);
  ASSERT_TRUE(read.ok);
  // The pair (i % 50, i % 3) follows i % 150: 150 pairs, those of i % 150 below 50 met 14
  // times per thread, the others 13.
  ASSERT_EQ(read.named("hits_total").size(), 150u);
  double total = 0;
  for (const auto& sample : read.named("hits_total")) total += sample.value;
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(read.value("hits_total", {{"who", "w7"}, {"code", "1"}}), kThreads * 14);  // i % 150 7
  EXPECT_EQ(read.value("hits_total", {{"who", "w7"}, {"code", "0"}}), kThreads * 13);  // 57
  EXPECT_EQ(read.value("level"), 0);
}

TEST(MetricsTest, LabelSetsPastTheCapacityAllCountAsOther) {
  Family<Counter> family(
      {"name"}, [] { return new Counter(); }, 4);
  for (int i = 0; i < 10; ++i) family.with({"n" + std::to_string(i)}).add();
  // The first four have their own child, even when met again.
  family.with({"n2"}).add();
  std::map<std::string, uint64_t> seen;
  family.forEach([&](const MetricLabels& labels, const Counter& counter) {
    seen[labels.at(0).second] = counter.value();
  });
  EXPECT_EQ(seen, (std::map<std::string, uint64_t>{
                      {"n0", 1}, {"n1", 1}, {"n2", 2}, {"n3", 1}, {"other", 6}}));
}

TEST(MetricsTest, CollectorsAddTheirFamiliesAfterTheRegisteredOnes) {
  MetricsRegistry registry;
  registry.counter("first_total", "First.").add(3);
  registry.addCollector([](std::vector<MetricFamily>& into) {
    into.push_back({"read_now", "Read at collection.", MetricType::kGauge, {{{{"k", "v"}}, 7}}});
  });
  const std::vector<MetricFamily> families = registry.collect();
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].name, "first_total");
  EXPECT_EQ(families[1].name, "read_now");
  const ExpositionText read = parsed(registry);
  EXPECT_EQ(read.value("first_total"), 3);
  EXPECT_EQ(read.value("read_now", {{"k", "v"}}), 7);
}

// The reader the tests of /metrics rely on must refuse what Prometheus would, and what a
// mistake of the writer would produce.
TEST(MetricsTest, TheStrictReaderRefusesTextThatIsNotTheFormat) {
  const std::string head = "# HELP a_total A.\n# TYPE a_total counter\n";
  const std::string histogram = "# HELP h H.\n# TYPE h histogram\n";
  const std::vector<std::string> good = {
      "",
      head + "a_total 1\n",
      head + "a_total{x=\"1\",y=\"a\\\\b\\\"c\\nd\"} 2.5e-3\n",
      head + "a_total{x=\"1\",} 1 1700000000000\n",
      "# a free comment\n" + head + "a_total +Inf\n",
      histogram + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3.5\nh_count 2\n",
  };
  for (const std::string& text : good) EXPECT_TRUE(parseExposition(text).ok) << text;
  const std::vector<std::string> bad = {
      head + "a_total 1",                          // no final line break
      head + "\na_total 1\n",                      // an empty line
      "a_total 1\n",                               // no TYPE
      head + "b_total 1\n",                        // a sample of another family
      head + "a_total  1\n",                       // two blanks
      head + "a_total\t1\n",                       // a tab
      head + "a_total one\n",                      // no number
      head + "a_total 0x10\n",                     // not the format's number
      head + "a_total{x=1} 1\n",                   // an unquoted label value
      head + "a_total{x=\"\\t\"} 1\n",             // an escape the format lacks
      head + "a_total{x=\"1\"\n",                  // labels that do not end
      head + "a_total{x=\"1\",x=\"2\"} 1\n",       // a label twice
      head + "a_total{1x=\"1\"} 1\n",              // a bad label name
      head + "a_total 1\na_total 2\n",             // the same sample twice
      head + "# TYPE a_total gauge\na_total 1\n",  // a second TYPE
      "# TYPE a_total counter\n# TYPE b gauge\nb 1\n# HELP a_total A.\n",  // split family
      head + "a_total 1 x\n",                          // a timestamp that is no integer
      "# TYPE a_total sometype\na_total 1\n",          // an unknown type
      histogram + "h 1\n",                             // a histogram sample without suffix
      histogram + "h_bucket 1\nh_sum 1\nh_count 1\n",  // a bucket without le
      histogram + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
      histogram + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",     // no +Inf
      histogram + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",  // +Inf not the count
  };
  for (const std::string& text : bad) EXPECT_FALSE(parseExposition(text).ok) << text;
}

}  // namespace
}  // namespace bridge
