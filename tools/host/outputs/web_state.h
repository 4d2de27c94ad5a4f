#pragma once
// What the commissioning page shows, kept from the gateway's events by this output alone:
// each line's state and reopens, each meter's state, latest round, active alarms, its
// recent alarm changes and writes. The page's requests read it as JSON under this output's
// lock, never a line's.
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event.h"
#include "published_meter.h"

struct WebLine {
  std::string name;
  std::string kind;  // "serial", "RS-485", "RTU over TCP", "Modbus TCP"
};

class WebState : public EventSink {
 public:
  // Alarm changes and writes kept per meter, the newest last.
  static constexpr std::size_t kRecent = 20;

  WebState(std::vector<WebLine> lines, const std::vector<PublishedMeter>& meters);

  void deliver(const Event& event) override;

  // {"lines": [...], "meters": [...]}; ages counted to `now`.
  Json::Value gateway_json(std::chrono::system_clock::time_point now) const;
  // The meter's view, or null when no meter has `data_id`.
  Json::Value meter_json(std::uint32_t data_id, std::chrono::system_clock::time_point now) const;

 private:
  struct Alarm {
    AlarmChange change;
    std::chrono::system_clock::time_point time;
  };
  struct Write {
    WriteDone done;
    std::chrono::system_clock::time_point time;
  };
  struct Meter {
    PublishedMeter config;
    MeterState state = MeterState::offline;
    long round = 0;
    std::shared_ptr<const RoundValues> values;
    bool restored = false;                // values from the history, no round completed yet
    std::map<std::string, Alarm> active;  // by alarm id
    std::deque<Alarm> alarm_log;
    std::deque<Write> writes;
    unsigned long long writes_done = 0;
  };
  struct Line {
    WebLine config;
    bool up = false;
    unsigned long long reopens = 0;
    std::string reason;  // why it went down
  };

  Json::Value meter_summary(const Meter& m, std::chrono::system_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::map<std::uint32_t, Meter> meters_;
};
