#include "metrics/registry.h"

#include <algorithm>
#include <limits>

namespace bridge {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // The first bucket whose bound is not below the value (Prometheus' "le").
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

MetricSample Histogram::sample() const {
  MetricSample sample;
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    const double bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    sample.buckets.emplace_back(bound, cumulative);
  }
  // Read apart from the buckets, the count could disagree with them by an observation under
  // way; the buckets' total is what the exposition requires +Inf and the count to share.
  sample.count = cumulative;
  sample.value = sum_.load(std::memory_order_relaxed);
  return sample;
}

std::vector<double> defaultLatencyBounds() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

Counter& MetricsRegistry::counter(std::string name, std::string help) {
  auto made = std::make_shared<Counter>();
  Counter& counter = *made;
  std::lock_guard<std::mutex> lock(mutex_);
  owned_.push_back(made);
  entries_.push_back(
      {std::move(name), std::move(help), MetricType::kCounter, [&counter](MetricFamily& family) {
         family.samples.push_back({{}, static_cast<double>(counter.value())});
       }});
  return counter;
}

Gauge& MetricsRegistry::gauge(std::string name, std::string help) {
  auto made = std::make_shared<Gauge>();
  Gauge& gauge = *made;
  std::lock_guard<std::mutex> lock(mutex_);
  owned_.push_back(made);
  entries_.push_back(
      {std::move(name), std::move(help), MetricType::kGauge, [&gauge](MetricFamily& family) {
         family.samples.push_back({{}, static_cast<double>(gauge.value())});
       }});
  return gauge;
}

Family<Counter>& MetricsRegistry::counterFamily(std::string name, std::string help,
                                                std::vector<std::string> labelNames) {
  auto made =
      std::make_shared<Family<Counter>>(std::move(labelNames), [] { return new Counter(); });
  Family<Counter>& family = *made;
  std::lock_guard<std::mutex> lock(mutex_);
  owned_.push_back(made);
  entries_.push_back(
      {std::move(name), std::move(help), MetricType::kCounter, [&family](MetricFamily& into) {
         family.forEach([&](const MetricLabels& labels, const Counter& counter) {
           into.samples.push_back({labels, static_cast<double>(counter.value())});
         });
       }});
  return family;
}

Family<Histogram>& MetricsRegistry::histogramFamily(std::string name, std::string help,
                                                    std::vector<std::string> labelNames,
                                                    std::vector<double> bounds) {
  std::sort(bounds.begin(), bounds.end());
  auto made = std::make_shared<Family<Histogram>>(std::move(labelNames),
                                                  [bounds] { return new Histogram(bounds); });
  Family<Histogram>& family = *made;
  std::lock_guard<std::mutex> lock(mutex_);
  owned_.push_back(made);
  entries_.push_back(
      {std::move(name), std::move(help), MetricType::kHistogram, [&family](MetricFamily& into) {
         family.forEach([&](const MetricLabels& labels, const Histogram& histogram) {
           MetricSample sample = histogram.sample();
           sample.labels = labels;
           into.samples.push_back(std::move(sample));
         });
       }});
  return family;
}

void MetricsRegistry::addCollector(Collector collector) {
  std::lock_guard<std::mutex> lock(mutex_);
  collectors_.push_back(std::move(collector));
}

std::vector<MetricFamily> MetricsRegistry::collect() const {
  std::vector<MetricFamily> families;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    MetricFamily family{entry.name, entry.help, entry.type, {}};
    entry.read(family);
    // A family's children come out of a hash table; sorted, a scrape reads the same each time.
    std::sort(family.samples.begin(), family.samples.end(),
              [](const MetricSample& a, const MetricSample& b) { return a.labels < b.labels; });
    families.push_back(std::move(family));
  }
  for (const Collector& collector : collectors_) collector(families);
  return families;
}

}  // namespace bridge
