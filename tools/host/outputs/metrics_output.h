#pragma once
// The Prometheus output: a copy of what the gateway's events tell, kept by this output
// alone, and its text exposition. A scrape takes this output's lock for the rendering and
// never a line thread's.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "event.h"
#include "published_meter.h"

class MetricsOutput : public EventSink {
 public:
  // Upper bounds of the round-duration histogram's buckets, in seconds.
  static constexpr std::array<double, 10> kDurationBuckets = {0.1, 0.25, 0.5, 0.75, 1,
                                                              1.5, 2,    3,   5,    10};

  explicit MetricsOutput(const std::vector<PublishedMeter>& meters);

  void deliver(const Event& event) override;

  // Families that other parts own (the MQTT connection, the output queues), appended to
  // every scrape; called with this output's lock released.
  void add_source(std::function<std::string()> render);

  // The text exposition format, version 0.0.4.
  std::string render() const;

 private:
  struct Meter {
    std::string line;
    MeterState state = MeterState::offline;
    bool answered = false;  // a round completed since the start
    unsigned long long rounds = 0;
    std::map<std::string, unsigned long long> failed;  // by reason
    double last_round_s = 0;                           // Unix time of the round's end
    std::array<unsigned long long, kDurationBuckets.size()> buckets{};
    unsigned long long durations = 0;
    double duration_sum_s = 0;
    std::set<std::string> alarms;                      // raised alarm ids
    std::map<std::string, unsigned long long> writes;  // by outcome
    std::shared_ptr<const RoundValues> values;
    std::string id_labels;  // `{data_id="7"`, the labels every family of the meter starts with
    // Each value's sample up to its value text, formed when its names first come.
    std::vector<std::string> value_names;
    std::vector<std::string> value_prefixes;
  };
  struct Line {
    bool up = false;
    unsigned long long reopens = 0;
  };

  mutable std::mutex mutex_;
  mutable std::atomic<std::size_t> last_size_{0};  // a scrape's size, reserved for the next
  std::map<std::uint32_t, Meter> meters_;
  std::map<std::string, Line> lines_;
  std::vector<std::function<std::string()>> sources_;
};

// A label value in the exposition's quoting: backslash, double quote and line feed escaped.
std::string metric_label_value(const std::string& text);
// A sample value: the shortest text, "NaN", "+Inf" or "-Inf".
std::string metric_sample_value(double value);

class EventBus;
struct HistoryStats;

// The MQTT connection's families: connected (0 or 1), connects and queued messages dropped.
std::string mqtt_metrics_text(bool connected, unsigned long long connects,
                              unsigned long long dropped);
// Events each queued output lost to a full queue.
std::string output_queue_metrics_text(const EventBus& bus);
// The history store's counters: stored, failed first tries, dropped, waiting.
std::string history_metrics_text(const HistoryStats& stats);
