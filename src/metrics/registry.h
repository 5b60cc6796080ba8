// The metrics registry: counters, gauges and histograms that the bridge's parts record into as
// work passes, and the snapshot of them that the text writer (metrics/exposition.h) and
// get_status read.
//
// Recording never takes a lock: every value is an atomic, and a family's children (one per set
// of label values) are found in a fixed table of atomic pointers, claimed with one
// compare-and-swap the first time a set of values is seen. Children are never removed, so a
// reference to one stays valid as long as the registry. A family holds at most its capacity of
// label sets; past it every new set is recorded under the family's overflow child, whose labels
// all read "other", so a peer that makes up names cannot make the bridge grow.
//
// Values that are read rather than recorded (a link's state, the store's row count) come from
// collectors: routines the registry runs at each collect() that append their families.
//
// Threads: recording (Counter, Gauge, Histogram, Family::with) from any thread at any time.
// Registration (counter(), family(), addCollector()) and collect() take the registry's mutex;
// collect() runs the collectors under it, so a collector must not register.
#ifndef BRIDGE_METRICS_REGISTRY_H_
#define BRIDGE_METRICS_REGISTRY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

// Label name/value pairs of one sample, in the family's order.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

enum class MetricType { kCounter, kGauge, kHistogram };

// One sample of a family as collected: its labels and value; for a histogram the value is the
// sum of what was observed, `count` how many observations, and `buckets` the cumulative count
// at each upper bound (the last bound is +Inf, equal to count).
struct MetricSample {
  MetricLabels labels;
  double value = 0;
  uint64_t count = 0;
  std::vector<std::pair<double, uint64_t>> buckets;
};

// One family as collected. `name` follows Prometheus' rules ([a-zA-Z_:][a-zA-Z0-9_:]*), and so do
// the label names; label values and `help` may hold any UTF-8.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<MetricSample> samples;
};

// A count that only grows.
class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down (a queue's length).
class Gauge {
 public:
  void set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into buckets by upper bound (seconds, for the latencies).
class Histogram {
 public:
  // `bounds` ascending; +Inf is added after them.
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);
  // The sample's value, count and cumulative buckets (labels left empty).
  MetricSample sample() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last; not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Prometheus' default latency buckets, 5 ms to 10 s.
std::vector<double> defaultLatencyBounds();

// The children of one labeled family, one per set of label values (see the top of this file).
template <class T>
class Family {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  // `make` builds a child (a Histogram needs its bounds).
  Family(std::vector<std::string> labelNames, std::function<T*()> make,
         size_t capacity = kDefaultCapacity)
      : labelNames_(std::move(labelNames)),
        make_(std::move(make)),
        slots_(new std::atomic<Child*>[capacity * 2]),
        slotCount_(capacity * 2),
        capacity_(capacity),
        overflow_(std::vector<std::string>(labelNames_.size(), "other"), make_()) {
    for (size_t i = 0; i < slotCount_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  }
  ~Family() {
    for (size_t i = 0; i < slotCount_; ++i) delete slots_[i].load(std::memory_order_relaxed);
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The child for these label values, one per label name, made the first time.
  T& with(std::initializer_list<std::string_view> values) {
    const size_t hash = hashOf(values);
    for (size_t probe = 0; probe < slotCount_; ++probe) {
      std::atomic<Child*>& slot = slots_[(hash + probe) % slotCount_];
      Child* child = slot.load(std::memory_order_acquire);
      if (child == nullptr) {
        if (used_.fetch_add(1, std::memory_order_relaxed) >= capacity_) {
          used_.fetch_sub(1, std::memory_order_relaxed);
          return overflow();
        }
        auto* made = new Child(std::vector<std::string>(values.begin(), values.end()), make_());
        if (slot.compare_exchange_strong(child, made, std::memory_order_acq_rel)) {
          return *made->value;
        }
        // Another thread took the slot first; `child` is now its entry.
        used_.fetch_sub(1, std::memory_order_relaxed);
        delete made;
      }
      if (child->matches(values)) return *child->value;
    }
    return overflow();
  }

  // Each child with its labels, in no particular order; the overflow child only once used.
  void forEach(const std::function<void(const MetricLabels&, const T&)>& visit) const {
    for (size_t i = 0; i < slotCount_; ++i) {
      if (const Child* child = slots_[i].load(std::memory_order_acquire)) {
        visit(labelsOf(*child), *child->value);
      }
    }
    if (overflowUsed_.load(std::memory_order_relaxed)) visit(labelsOf(overflow_), *overflow_.value);
  }

 private:
  struct Child {
    Child(std::vector<std::string> v, T* made) : values(std::move(v)), value(made) {}
    bool matches(std::initializer_list<std::string_view> other) const {
      if (other.size() != values.size()) return false;
      size_t i = 0;
      for (std::string_view value : other) {
        if (values[i++] != value) return false;
      }
      return true;
    }
    const std::vector<std::string> values;
    const std::unique_ptr<T> value;
  };

  T& overflow() {
    overflowUsed_.store(true, std::memory_order_relaxed);
    return *overflow_.value;
  }

  static size_t hashOf(std::initializer_list<std::string_view> values) {
    size_t hash = 0;
    for (std::string_view value : values) {
      hash = hash * 1000003u ^ std::hash<std::string_view>()(value);
    }
    return hash;
  }

  MetricLabels labelsOf(const Child& child) const {
    MetricLabels labels;
    for (size_t i = 0; i < labelNames_.size() && i < child.values.size(); ++i) {
      labels.emplace_back(labelNames_[i], child.values[i]);
    }
    return labels;
  }

  const std::vector<std::string> labelNames_;
  const std::function<T*()> make_;
  // Twice the capacity, so probing always finds a free slot before the capacity is reached.
  const std::unique_ptr<std::atomic<Child*>[]> slots_;
  const size_t slotCount_;
  const size_t capacity_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> overflowUsed_{false};
  Child overflow_;
};

class MetricsRegistry {
 public:
  // Appends families whose values are read at collection time.
  using Collector = std::function<void(std::vector<MetricFamily>& into)>;

  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Each registers a family under `name` and returns what to record into; it lives as long as
  // the registry. A name registered twice is a programming error (the second is still made,
  // and both are written).
  Counter& counter(std::string name, std::string help);
  Gauge& gauge(std::string name, std::string help);
  Family<Counter>& counterFamily(std::string name, std::string help,
                                 std::vector<std::string> labelNames);
  Family<Histogram>& histogramFamily(std::string name, std::string help,
                                     std::vector<std::string> labelNames,
                                     std::vector<double> bounds);
  void addCollector(Collector collector);

  // Every family, registered ones first in the order of registration (their samples sorted by
  // labels), then the collectors' in theirs.
  std::vector<MetricFamily> collect() const;

 private:
  struct Entry {
    std::string name, help;
    MetricType type;
    std::function<void(MetricFamily&)> read;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;                // guarded by mutex_
  std::vector<Collector> collectors_;         // guarded by mutex_
  std::vector<std::shared_ptr<void>> owned_;  // guarded by mutex_: the registered metrics
};

}  // namespace bridge

#endif  // BRIDGE_METRICS_REGISTRY_H_
