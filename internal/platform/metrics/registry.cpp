#include "internal/platform/metrics/registry.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace orva::platform::metrics {
namespace {

// HELP text escapes "\" and newlines; label values also '"'.
std::string Escape(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteHeader(std::string& out, std::string_view name, std::string_view help,
                 std::string_view type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, Escape(help, false), name, type);
}

// {a="x",b="y"} with `extra` (already formatted, e.g. le="0.5") last; "" when there is nothing.
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra = {}) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", names[i], Escape(values[i], true));
  }
  if (!extra.empty()) {
    out += out.empty() ? "{" : ",";
    out += extra;
  }
  if (!out.empty()) out += "}";
  return out;
}

// Missing values are empty, surplus ones dropped: a miscounted call site still yields a valid
// exposition.
std::vector<std::string> Key(const std::vector<std::string>& names, LabelValues values) {
  std::vector<std::string> key(values.begin(), values.end());
  key.resize(names.size());
  return key;
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

std::vector<double> DefaultLatencyBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

Counter::Counter(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void Counter::Inc(LabelValues values, double delta) {
  if (!(delta >= 0)) return;
  std::lock_guard lock(mu_);
  // Found without building the key; built only for a new label set.
  auto it = samples_.find(detail::LabelKey{values, labels_.size()});
  if (it == samples_.end()) it = samples_.emplace(Key(labels_, values), 0.0).first;
  it->second += delta;
}

double Counter::Value(LabelValues values) const {
  std::lock_guard lock(mu_);
  auto it = samples_.find(detail::LabelKey{values, labels_.size()});
  return it == samples_.end() ? 0 : it->second;
}

void Counter::Write(std::string& out) const {
  WriteHeader(out, name_, help_, "counter");
  std::lock_guard lock(mu_);
  // A counter without labels shows 0 before its first count.
  if (labels_.empty() && samples_.empty()) out += fmt::format("{} 0\n", name_);
  for (const auto& [key, value] : samples_) {
    out += fmt::format("{}{} {}\n", name_, Labels(labels_, key), FormatValue(value));
  }
}

Histogram::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                     std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      labels_(std::move(labels)),
      bounds_(std::move(bounds)) {}

void Histogram::Observe(LabelValues values, double v) {
  size_t bucket = 0;
  while (bucket < bounds_.size() && v > bounds_[bucket]) ++bucket;
  std::lock_guard lock(mu_);
  auto it = samples_.find(detail::LabelKey{values, labels_.size()});
  if (it == samples_.end()) it = samples_.emplace(Key(labels_, values), Sample{}).first;
  Sample& s = it->second;
  if (s.counts.empty()) s.counts.assign(bounds_.size() + 1, 0);
  ++s.counts[bucket];
  s.sum += v;
  ++s.count;
}

void Histogram::Write(std::string& out) const {
  WriteHeader(out, name_, help_, "histogram");
  std::lock_guard lock(mu_);
  for (const auto& [key, s] : samples_) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      cumulative += s.counts[i];
      const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
      out += fmt::format("{}_bucket{} {}\n", name_, Labels(labels_, key, "le=\"" + le + "\""),
                         cumulative);
    }
    out += fmt::format("{}_sum{} {}\n", name_, Labels(labels_, key), FormatValue(s.sum));
    out += fmt::format("{}_count{} {}\n", name_, Labels(labels_, key), s.count);
  }
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help,
                              std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) {
    it = counters_
             .emplace(
                 std::string(name),
                 std::make_unique<Counter>(std::string(name), std::string(help), std::move(labels)))
             .first;
  }
  return *it->second;
}

Histogram& Registry::NewHistogram(std::string_view name, std::string_view help,
                                  std::vector<std::string> labels, std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) {
    it = histograms_
             .emplace(std::string(name),
                      std::make_unique<Histogram>(std::string(name), std::string(help),
                                                  std::move(labels), std::move(bounds)))
             .first;
  }
  return *it->second;
}

void Registry::SetFunc(std::string_view name, std::string_view help, std::string_view type,
                       std::function<double()> read) {
  std::lock_guard lock(mu_);
  funcs_[std::string(name)] = Func{std::string(help), std::string(type), std::move(read), {}};
}

void Registry::SetConstGauge(std::string_view name, std::string_view help,
                             const std::vector<std::pair<std::string, std::string>>& labels,
                             double value) {
  std::vector<std::string> names, values;
  for (const auto& [n, v] : labels) {
    names.push_back(n);
    values.push_back(v);
  }
  std::lock_guard lock(mu_);
  funcs_[std::string(name)] =
      Func{std::string(help), "gauge", [value] { return value; }, Labels(names, values)};
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::map<std::string_view, std::function<void(std::string&)>> families;
  for (const auto& [name, c] : counters_) {
    families[name] = [&c = *c](std::string& out) { c.Write(out); };
  }
  for (const auto& [name, h] : histograms_) {
    families[name] = [&h = *h](std::string& out) { h.Write(out); };
  }
  for (const auto& [name, f] : funcs_) {
    families[name] = [&name = name, &f = f](std::string& out) {
      WriteHeader(out, name, f.help, f.type);
      out += fmt::format("{}{} {}\n", name, f.labels, FormatValue(f.read ? f.read() : 0));
    };
  }
  std::string out;
  for (const auto& [name, write] : families) write(out);
  return out;
}

Registry& Default() {
  static Registry* registry = new Registry();  // never destroyed: counted into until exit
  return *registry;
}

}  // namespace orva::platform::metrics
