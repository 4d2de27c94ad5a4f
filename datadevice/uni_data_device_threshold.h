#pragma once
// Threshold evaluation of UniDataDevice; included by uni_data_device.h. Both members run
// inside RoundDone with data_mutex_ held.
#include <boost/lexical_cast.hpp>
#include <cstdint>

template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::CheckSignalThresholdMap(
    std::map<std::string, SignalThreshold>& table, bool upper) {
  if (!json_data_.isObject()) return;
  for (auto& entry : table) {
    const std::string& key = entry.first;
    SignalThreshold& limit = entry.second;
    const Json::Value* member = json_data_.find(key.data(), key.data() + key.size());
    if (member == nullptr || !member->isNumeric()) continue;
    const float value = member->asFloat();
    const float threshold = std::get<kThreshold>(limit);
    const float recover = std::get<kRecoverValue>(limit);
    bool& alarmed = std::get<kAlarmed>(limit);
    if (!alarmed) {
      alarmed = upper ? value >= threshold : value <= threshold;
    } else {
      alarmed = !(upper ? value <= recover : value >= recover);
    }
    const std::string value_text = boost::lexical_cast<std::string>(value);
    std::string alarm_text;
    if (alarmed) {
      alarm_text = "当前值" + value_text + (upper ? "高于阈值:" : "低于阈值:") +
                   boost::lexical_cast<std::string>(threshold);
    }
    this->CheckThresholdBool(std::get<kLevel>(limit), key, std::get<kAlarmId>(limit), value_text,
                             alarm_text, alarmed, 1);
  }
}

template <typename Record, typename Base, int Kind>
bool UniDataDevice<Record, Base, Kind>::CheckAOReport(const std::string& derived_id,
                                                      const std::string& signal_id, float value) {
  auto& settings = this->ao_settings_;
  auto it = settings.find(signal_id);
  if (it == settings.end()) {
    const auto templ = settings.find(derived_id);
    if (templ == settings.end()) return false;
    it = settings.emplace(signal_id, templ->second).first;
  }
  auto& b = it->second;
  bool due = false;
  if (b.absolute_enabled) {
    due = due || value > b.last_report_value + b.absolute_change ||
          value < b.last_report_value - b.absolute_change;
  }
  if (b.percent_enabled) {
    due = due || value > b.last_report_value * (b.percent_change + 100.0f) / 100.0f ||
          value < b.last_report_value * (100.0f - b.percent_change) / 100.0f;
  }
  if (b.periodic_enabled) {
    // Whole seconds: single precision would resolve present-day epoch times to 128 s only.
    const std::int64_t now = static_cast<std::int64_t>(this->clock().epoch_now());
    const std::int64_t since = now - static_cast<std::int64_t>(b.last_report_time);
    due = due || static_cast<double>(since) > static_cast<double>(b.period_minutes) * 60.0;
  }
  if (!due) return false;
  b.last_report_value = value;
  b.last_report_time = static_cast<std::uint32_t>(this->clock().epoch_now());
  Base::CheckAOReport(signal_id, value);
  return true;
}
