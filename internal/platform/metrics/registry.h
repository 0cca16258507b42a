// Registry: a process's metrics, written in the Prometheus text exposition format (0.0.4).
//
// Three kinds of family, each registered once by name (registering a name again returns the
// family already there, so call sites may register where they count):
//   Counter     monotonic totals, optionally split by labels: Inc({"GET", "200"})
//   Histogram   observations in fixed buckets (cumulative on output), with _sum and _count
//   Func        a gauge or counter whose value is read from a callback at each scrape
// Families are written sorted by name, samples by label values.
//
// Thread-safety: every member may be called from any thread. Counting takes one short lock per
// family; callbacks run under the registry's lock at scrape time and must not call back into it.
// Families live as long as their Registry; Default() lives for the whole process.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva::platform::metrics {

using LabelValues = std::initializer_list<std::string_view>;

namespace detail {
// The label values of a sample, looked up without building the stored key: `values` padded
// with "" (or cut) to `size` values, as the stored keys are.
struct LabelKey {
  LabelValues values;
  size_t size;
  [[nodiscard]] std::string_view operator[](size_t i) const {
    return i < values.size() ? *(values.begin() + i) : std::string_view();
  }
};
// Orders stored keys as std::less does and compares them with LabelKeys of the same size.
struct SampleKeyLess {
  using is_transparent = void;
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
    return a < b;
  }
  bool operator()(const std::vector<std::string>& a, const LabelKey& b) const {
    return Compare(a, b) < 0;
  }
  bool operator()(const LabelKey& a, const std::vector<std::string>& b) const {
    return Compare(b, a) > 0;
  }
  static int Compare(const std::vector<std::string>& a, const LabelKey& b) {
    for (size_t i = 0; i < a.size() && i < b.size; ++i) {
      if (int c = std::string_view(a[i]).compare(b[i]); c != 0) return c;
    }
    return a.size() < b.size ? -1 : (a.size() > b.size ? 1 : 0);
  }
};
}  // namespace detail

class Counter {
 public:
  Counter(std::string name, std::string help, std::vector<std::string> labels);
  // Adds `delta` (>= 0) to the sample with these label values, one per label name.
  void Inc(LabelValues values = {}, double delta = 1);
  [[nodiscard]] double Value(LabelValues values = {}) const;
  void Write(std::string& out) const;

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double, detail::SampleKeyLess> samples_;
};

class Histogram {
 public:
  Histogram(std::string name, std::string help, std::vector<std::string> labels,
            std::vector<double> bounds);
  void Observe(LabelValues values, double v);
  void Write(std::string& out) const;

 private:
  struct Sample {
    std::vector<uint64_t> counts;  // per bucket, not cumulative; last: above every bound
    double sum = 0;
    uint64_t count = 0;
  };
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Sample, detail::SampleKeyLess> samples_;
};

// The Prometheus client libraries' default buckets, in seconds.
[[nodiscard]] std::vector<double> DefaultLatencyBuckets();

class Registry {
 public:
  Counter& NewCounter(std::string_view name, std::string_view help,
                      std::vector<std::string> labels = {});
  Histogram& NewHistogram(std::string_view name, std::string_view help,
                          std::vector<std::string> labels, std::vector<double> bounds);
  // A value read at scrape time; `type` is "gauge" or "counter". Registering a name again
  // replaces the callback.
  void SetFunc(std::string_view name, std::string_view help, std::string_view type,
               std::function<double()> read);
  void SetGauge(std::string_view name, std::string_view help, std::function<double()> read) {
    SetFunc(name, help, "gauge", std::move(read));
  }
  // A gauge of one sample with fixed labels and value, such as build information ("name{a="x"}
  // 1"). Labels are written in the order given. Registering a name again replaces it.
  void SetConstGauge(std::string_view name, std::string_view help,
                     const std::vector<std::pair<std::string, std::string>>& labels, double value);

  // Every family in the text exposition format.
  [[nodiscard]] std::string Render() const;

 private:
  struct Func {
    std::string help, type;
    std::function<double()> read;
    std::string labels;  // formatted, "{a="x"}", or ""
  };
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> histograms_;
  std::map<std::string, Func, std::less<>> funcs_;
};

// The process's registry.
[[nodiscard]] Registry& Default();

// A sample value as the text format writes it: integers without a fraction, NaN and infinities
// as "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string FormatValue(double v);

}  // namespace orva::platform::metrics
