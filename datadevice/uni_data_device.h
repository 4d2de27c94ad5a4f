#pragma once
// The generic data device: owns the packed record of a device, its JSON snapshot, its
// alarm-rule tables and the lock that guards snapshot and tables. A driver decodes frames
// into `data_` and supplies the two hooks RunCheckThreshold and GenJsonData.
#include <json/value.h>

#include <atomic>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "device_clock.h"
#include "signal_threshold.h"
#include "threshold_texts.h"

template <typename Record, typename Base, int Kind>
class UniDataDevice : public Base {
  static_assert(std::is_trivially_copyable<Record>::value, "the record crosses the host as bytes");

 public:
  static constexpr int kRecordSize = static_cast<int>(sizeof(Record));

  UniDataDevice();
  ~UniDataDevice() override;

  bool LoadFromCache(const unsigned char* buf, int len) override;
  using Base::LoadFromCache;
  void RoundDone() override;
  bool InitSetting(const Json::Value& settings) override;

  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  void CheckSignalThresholdMap(std::map<std::string, SignalThreshold>& table, bool upper);
  bool CheckAOReport(const std::string& derived_id, const std::string& signal_id, float value);

  // The clocks the device reads; a test puts its own in (null: the system's).
  void set_clock(const DeviceClock* clock) {
    clock_ = clock != nullptr ? clock : &DeviceClock::system();
  }
  const DeviceClock& clock() const { return *clock_; }

  // Host-side and test access.
  const Record& record() const { return data_; }
  int rule_mode() const { return b_mode_; }

 protected:
  // Loaders of InitSetting, one per rule mode.
  void LoadRuleFile();
  void LoadIdentityTables(const Json::Value& settings);
  void LoadLimitTables(const Json::Value& settings);
  void RunRuleFilePass();
  // The threshold texts of one of the four limit tables; null for any other table.
  threshold_texts::LimitTexts* limit_texts_of(const std::map<std::string, SignalThreshold>& table);

  // The round's end, with round_mutex_ held: what RoundDone does once it holds the lock,
  // and what a cache restore and the last block of a round run while they hold it.
  void CompleteRound();

  // Serializes the writers of the record and round completion: the receive thread's block
  // copies and round ends, and a cache restore on its caller's thread. Taken before
  // data_mutex_, never after; never held by a caller of RoundDone or LoadFromCache.
  std::mutex round_mutex_;
  // The time of the latest round in whole seconds since 1970 (local time), for readers on
  // other threads; kNoRound before the first.
  static constexpr std::int64_t kNoRound = INT64_MIN;
  std::atomic<std::int64_t> round_seconds_{kNoRound};
  // Whole seconds since 1970 of a local time; kNoRound + 1 for a time that is not one.
  static std::int64_t seconds_of(const boost::posix_time::ptime& t) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return t.is_special() ? kNoRound + 1 : (t - epoch).total_seconds();
  }
  const DeviceClock* clock_ = &DeviceClock::system();
  Record data_;
  int b_mode_;
  std::map<std::string, std::string> mobile_id_map_;
  std::map<std::string, std::string> signal_name_map_;
  std::map<std::string, std::string> alarm_map_;
  std::map<std::string, SignalThreshold> up_threshold_map_;
  std::map<std::string, SignalThreshold> up2_threshold_map_;
  std::map<std::string, SignalThreshold> low_threshold_map_;
  std::map<std::string, SignalThreshold> low2_threshold_map_;
  boost::posix_time::ptime json_time_;
  std::mutex data_mutex_;
  Json::Value json_data_;
  std::map<std::string, std::pair<std::string, std::string>> ai_map_;

  // The record as it stood when its round completed, and that round's time; guarded by
  // data_mutex_, so that a snapshot built on the control thread never mixes the blocks
  // of two rounds.
  Record round_record_;
  boost::posix_time::ptime round_time_;
  // Completed rounds, and the round the snapshot was built from; guarded by data_mutex_.
  // Two rounds can complete within one second, so the time alone does not tell them apart.
  std::uint64_t round_count_ = 0;
  std::uint64_t json_round_ = 0;

  // Texts of the mode-5 evaluation, formed once; guarded by data_mutex_. limit_texts_
  // follows the order up, up2, low, low2 of the tables.
  threshold_texts::ValueTexts value_texts_;
  threshold_texts::LimitTexts limit_texts_[4];
  // One buffer for every alarm text of the mode-5 evaluation, kept from round to round;
  // guarded by data_mutex_.
  std::string alarm_text_;
};

template <typename Record, typename Base, int Kind>
UniDataDevice<Record, Base, Kind>::UniDataDevice() : Base(), data_(), b_mode_(1), round_record_() {
  std::memset(static_cast<void*>(&data_), 0, sizeof data_);
  b_mode_ = 1;
}

template <typename Record, typename Base, int Kind>
UniDataDevice<Record, Base, Kind>::~UniDataDevice() = default;

#include "uni_data_device_round.h"
#include "uni_data_device_settings.h"
#include "uni_data_device_threshold.h"
