/*
 * Registers counters, gauges and histograms by name and labels, and renders them in the Prometheus
 * text format. Registration goes through family(), which finds or creates the entry for a name,
 * then series(), which adds one label set to it; wrong or conflicting registrations throw
 * std::invalid_argument. The caller keeps the returned reference and updates the metric through
 * it, while expose() walks the families in order of registration and reads the current values.
 * Registration and exposition share mu_; histogram observations use relaxed atomics and do not
 * take it.
 */
#include "metrics/metrics.hpp"

#include <charconv>
#include <cmath>
#include <deque>
#include <stdexcept>

namespace vask::metrics {

namespace {

// Accepts ASCII letters, digits and underscores, with no digit in first place: "a1" passes, "1a"
// and the empty string do not. `colon` also admits ':', which metric names may contain and label
// names may not.
bool validName(std::string_view n, bool colon) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

// `{a="x",b="y"}` with an extra label appended when `extraName` is set; empty without labels.
void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out.append(k).append("=\"").append(escapeLabelValue(v)).append("\"");
  }
  // The extra value is written unescaped, which suits the `le` bounds that expose() passes:
  // formatted numbers or "+Inf".
  if (!extraName.empty()) {
    if (!first) out += ',';
    out.append(extraName).append("=\"").append(extraValue).append("\"");
  }
  out += '}';
}

void appendSample(std::string& out, std::string_view name, const Labels& labels, double value) {
  out.append(name);
  appendLabels(out, labels);
  out.append(" ").append(formatValue(value)).append("\n");
}

// `le` is refused because expose() adds that label itself to bucket lines, and names starting with
// "__" are reserved by Prometheus. Each name is compared with the ones before it, so a repeated
// label throws too.
void checkLabels(const Labels& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& k = labels[i].first;
    if (!validName(k, false) || k.starts_with("__") || k == "le")
      throw std::invalid_argument("metrics: invalid label name \"" + k + "\"");
    for (std::size_t j = 0; j < i; ++j) {
      if (labels[j].first == k) throw std::invalid_argument("metrics: label \"" + k + "\" given twice");
    }
  }
}

}  // namespace

// Unlike HELP text, a label value stands between double quotes, so the quote must be escaped as
// well or it would end the value early.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers are printed as integers, since the shortest form std::to_chars picks for a
  // double can be scientific: 100000 would come out as "1e+05". The 1e15 limit also keeps the cast
  // to long long in range.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, r.ptr);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Bounds are upper limits in seconds, strictly increasing. An empty list is accepted and leaves
// just the +Inf bucket.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
      throw std::invalid_argument("metrics: histogram bounds must be finite and increasing");
    // Nanosecond copies let observe() compare integers: 0.005 becomes 5000000.
    boundsNs_.push_back(static_cast<std::int64_t>(std::llround(bounds_[i] * 1e9)));
  }
  // The additional last bucket takes observations above every bound.
  buckets_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

// Counts the duration in the first bucket whose bound is not below it; bounds are inclusive. With
// bounds 0.1 and 0.5, 100 ms goes to bucket 0, 200 ms to bucket 1 and 600 ms to the last one,
// index 2.
void Histogram::observe(std::chrono::nanoseconds d) noexcept {
  const auto ns = d.count();
  std::size_t i = 0;
  while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is counted but adds nothing, so the unsigned sum cannot wrap because of
  // it.
  sumNs_.fetch_add(static_cast<std::uint64_t>(ns < 0 ? 0 : ns), std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals: 2, 3, 1 becomes 2, 5, 6 with count 6. The
// count comes from the buckets themselves, so it always equals the +Inf entry, even while other
// threads observe. The sum is loaded separately and may be slightly out of step with them.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  running += buckets_[bounds_.size()].load(std::memory_order_relaxed);
  s.cumulative.push_back(running);
  s.count = running;
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// One label set of a family. Registration fills one of the four sources, and expose() picks the
// output form by which one is set. Metrics are held by pointer, so references handed to callers do
// not depend on where the Series lives.
struct Registry::Series {
  Labels labels;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::function<double()> read;
};

struct Registry::Family {
  std::string name;
  std::string help;
  Type type;
  std::vector<double> bounds;  // histograms
  std::deque<Series> series;
  // Set by collector(); such a family has no series, and family() refuses further registrations
  // under its name.
  std::function<void(SampleWriter&)> collect;
};

Registry::Registry() = default;
// Defined here, where Family and Series are complete types, as destroying the owned families
// requires.
Registry::~Registry() = default;

// Finds the family or creates it; the caller must hold mu_. When the name exists with the same
// type, the first help text stays and the new one is ignored.
Registry::Family& Registry::family(std::string_view name, std::string_view help, Type type) {
  if (!validName(name, true)) throw std::invalid_argument("metrics: invalid name \"" + std::string(name) + "\"");
  for (auto& fp : families_) {
    auto& f = *fp;
    if (f.name != name) continue;
    if (f.type != type || f.collect) throw std::invalid_argument("metrics: \"" + f.name + "\" registered twice");
    return f;
  }
  auto& f = *families_.emplace_back(std::make_unique<Family>());
  f.name = std::string(name);
  f.help = std::string(help);
  f.type = type;
  return f;
}

Registry::Series& Registry::series(Family& f, Labels labels) {
  checkLabels(labels);
  for (const auto& s : f.series) {
    if (s.labels == labels) throw std::invalid_argument("metrics: series of \"" + f.name + "\" registered twice");
  }
  auto& s = f.series.emplace_back();
  s.labels = std::move(labels);
  return s;
}

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lk(mu_);
  auto& s = series(family(name, help, Type::Counter), std::move(labels));
  s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lk(mu_);
  auto& s = series(family(name, help, Type::Gauge), std::move(labels));
  s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, Labels labels,
                               std::vector<double> bounds) {
  std::lock_guard lk(mu_);
  auto& f = family(name, help, Type::Histogram);
  // The first series fixes the bounds for the whole family; later ones must pass exactly the same
  // list, so that their buckets can be added up across labels.
  if (f.series.empty()) {
    f.bounds = bounds;
  } else if (f.bounds != bounds) {
    throw std::invalid_argument("metrics: \"" + f.name + "\" registered with other buckets");
  }
  // Built before the series is added: if the constructor rejects the bounds, no series without a
  // metric is left behind.
  auto h = std::make_unique<Histogram>(std::move(bounds));
  auto& s = series(f, std::move(labels));
  s.histogram = std::move(h);
  return *s.histogram;
}

// Stores no value: `read` is called anew on each expose(), with mu_ held.
void Registry::counterFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read) {
  std::lock_guard lk(mu_);
  series(family(name, help, Type::Counter), std::move(labels)).read = std::move(read);
}

void Registry::gaugeFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read) {
  std::lock_guard lk(mu_);
  series(family(name, help, Type::Gauge), std::move(labels)).read = std::move(read);
}

void Registry::collector(std::string_view name, std::string_view help, Type type,
                         std::function<void(SampleWriter&)> collect) {
  if (type == Type::Histogram) throw std::invalid_argument("metrics: a collector writes counters or gauges");
  std::lock_guard lk(mu_);
  auto& f = family(name, help, type);
  // family() may return an existing family of the same type, so one that already has series must
  // be refused here.
  if (!f.series.empty() || f.collect) throw std::invalid_argument("metrics: \"" + f.name + "\" registered twice");
  f.collect = std::move(collect);
}

std::string Registry::expose() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& fp : families_) {
    const auto& f = *fp;
    out.append("# HELP ").append(f.name).append(" ").append(escapeHelp(f.help)).append("\n");
    out.append("# TYPE ").append(f.name).append(" ").append(typeName(f.type)).append("\n");
    if (f.collect) {
      // Passes each sample on under the family's name. It refers to local state of this call, so a
      // collector must not keep it after returning.
      struct Writer final : SampleWriter {
        std::string& out;
        const std::string& name;
        Writer(std::string& o, const std::string& n) : out(o), name(n) {}
        void sample(const Labels& labels, double value) override { appendSample(out, name, labels, value); }
      } w(out, f.name);
      f.collect(w);
      continue;
    }
    for (const auto& s : f.series) {
      if (s.counter) {
        appendSample(out, f.name, s.labels, static_cast<double>(s.counter->value()));
      } else if (s.gauge) {
        appendSample(out, f.name, s.labels, static_cast<double>(s.gauge->value()));
      } else if (s.read) {
        appendSample(out, f.name, s.labels, s.read());
      } else if (s.histogram) {
        auto snap = s.histogram->snapshot();
        const auto& bounds = s.histogram->bounds();
        // Runs one step past the bounds for the +Inf bucket: bounds 0.1 and 0.5 give lines with
        // le="0.1", le="0.5" and le="+Inf".
        for (std::size_t i = 0; i <= bounds.size(); ++i) {
          out.append(f.name).append("_bucket");
          appendLabels(out, s.labels, "le", i < bounds.size() ? formatValue(bounds[i]) : "+Inf");
          out.append(" ").append(formatValue(static_cast<double>(snap.cumulative[i]))).append("\n");
        }
        appendSample(out, f.name + "_sum", s.labels, snap.sumSeconds);
        appendSample(out, f.name + "_count", s.labels, static_cast<double>(snap.count));
      }
    }
  }
  return out;
}

}  // namespace vask::metrics
