/*
 * Latches alarms for the snapshot's numeric members against a table of limits, and decides when
 * one value has moved or aged enough to be reported. State carries from call to call inside the
 * maps: the alarm flag in each table entry, the last reported value and time in each settings
 * entry. An alarm check passes every numeric member it finds on to CheckThresholdBool, in alarm or
 * not, while Base::CheckAOReport is called only for a due report.
 */
#pragma once
// Threshold evaluation of UniDataDevice; included by uni_data_device.h. Both members run
// inside RoundDone with data_mutex_ held.
#include <cstdint>

#include "float_text.h"
#include "member_cursor.h"

template <typename Record, typename Base, int Kind>
threshold_texts::LimitTexts* UniDataDevice<Record, Base, Kind>::limit_texts_of(
    const std::map<std::string, SignalThreshold>& table) {
  // Tables are told apart by address, not content, and the order here picks the cache slot:
  // &low_threshold_map_ yields &limit_texts_[2]. For a map that is none of the four the caller
  // formats the limit itself.
  const std::map<std::string, SignalThreshold>* tables[] = {
      &up_threshold_map_, &up2_threshold_map_, &low_threshold_map_, &low2_threshold_map_};
  for (std::size_t t = 0; t < 4; ++t) {
    if (tables[t] == &table) return &limit_texts_[t];
  }
  return nullptr;
}

template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::CheckSignalThresholdMap(
    std::map<std::string, SignalThreshold>& table, bool upper) {
  static constexpr char kCurrent[] = "当前值";
  static constexpr char kAbove[] = "高于阈值:";
  static constexpr char kBelow[] = "低于阈值:";
  if (!json_data_.isObject()) return;
  threshold_texts::LimitTexts* limit_texts = limit_texts_of(table);
  // Table and snapshot both keep their keys in order: one walk finds every member.
  const Json::Value& snapshot = json_data_;
  ConstMemberCursor cursor(snapshot);
  std::string& alarm_text = alarm_text_;
  std::size_t position = 0;
  for (auto& entry : table) {
    // Counted before the skips below, so an entry keeps its text slot when a member is absent.
    const std::size_t index = position++;
    const std::string& key = entry.first;
    SignalThreshold& limit = entry.second;
    const Json::Value* member = cursor.find(key);
    if (member == nullptr) member = snapshot.find(key.data(), key.data() + key.size());
    // A skipped entry keeps its latch and reports nothing, neither alarm nor recovery.
    if (member == nullptr || !member->isNumeric()) continue;
    const float value = member->asFloat();
    const float threshold = std::get<kThreshold>(limit);
    const float recover = std::get<kRecoverValue>(limit);
    bool& alarmed = std::get<kAlarmed>(limit);
    // Two limits give hysteresis, both ends inclusive. Upper threshold 80 with recovery 75: 80
    // sets the alarm, 78 keeps it, 75 clears it. NaN fails every comparison and so leaves the
    // latch unchanged.
    if (!alarmed) {
      alarmed = upper ? value >= threshold : value <= threshold;
    } else {
      alarmed = !(upper ? value <= recover : value >= recover);
    }
    const std::string value_text = value_texts_.text(value);
    // The buffer is shared by all entries; cleared here, it is passed empty when there is no
    // alarm.
    alarm_text.clear();
    if (alarmed) {
      const std::string threshold_text = limit_texts != nullptr
                                             ? limit_texts->text(index, threshold)
                                             : float_text::text(threshold);
      alarm_text.append(kCurrent).append(value_text).append(upper ? kAbove : kBelow);
      alarm_text.append(threshold_text);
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
    // The signal gets its own copy of the template, so its baseline then moves independently of
    // other signals.
    it = settings.emplace(signal_id, templ->second).first;
  }
  auto& b = it->second;
  bool due = false;
  if (b.absolute_enabled) {
    // The bounds are exclusive: from 10 with a change of 2, 12 is not due but 12.5 is.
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
    // Also exclusive: a period of 5 minutes is due at 301 s, not 300.
    due = due || static_cast<double>(since) > static_cast<double>(b.period_minutes) * 60.0;
  }
  if (!due) return false;
  // Whichever test fired, both value and time move, so a report for a change also restarts the
  // period.
  b.last_report_value = value;
  b.last_report_time = static_cast<std::uint32_t>(this->clock().epoch_now());
  Base::CheckAOReport(signal_id, value);
  return true;
}
