#pragma once
// Round completion and the cache restore of UniDataDevice; included by uni_data_device.h.
#include "diagnostic_line.h"
#include "member_cursor.h"
#include "ttime.h"

template <typename Record, typename Base, int Kind>
bool UniDataDevice<Record, Base, Kind>::LoadFromCache(const unsigned char* buf, int len) {
  if (buf == nullptr || len != kRecordSize) return false;
  std::lock_guard<std::mutex> round(round_mutex_);
  std::memcpy(static_cast<void*>(&data_), buf, sizeof data_);
  this->data_valid_ = true;
  CompleteRound();
  return true;
}

template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::RoundDone() {
  std::lock_guard<std::mutex> round(round_mutex_);
  CompleteRound();
}

template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::CompleteRound() {
  this->data_valid_ = true;
  this->last_update_ = this->clock().local_now();
  round_seconds_.store(seconds_of(this->last_update_), std::memory_order_release);
  const std::array<unsigned char, 7> stamp = get_ttime(this->last_update_);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&data_);
  std::memcpy(bytes + sizeof data_ - stamp.size(), stamp.data(), stamp.size());
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    std::memcpy(static_cast<void*>(&round_record_), &data_, sizeof data_);
    round_time_ = this->last_update_;
    ++round_count_;
  }

  this->SendSP(Kind, &data_, kRecordSize, false);
  this->Reset();
  this->round_state_ = 1;
  this->check_result_ = false;
  this->RunCheckThreshold();

  if (b_mode_ == 1) {
    this->GenJsonData();
    std::lock_guard<std::mutex> lock(data_mutex_);
    RunRuleFilePass();
  } else if (b_mode_ == 5) {
    this->GenJsonData();
    std::lock_guard<std::mutex> lock(data_mutex_);
    value_texts_.new_round();
    CheckSignalThresholdMap(up_threshold_map_, true);
    CheckSignalThresholdMap(up2_threshold_map_, true);
    CheckSignalThresholdMap(low_threshold_map_, false);
    CheckSignalThresholdMap(low2_threshold_map_, false);
  }

  diagnostic_line::write_number("rvSize is ", this->rule_batch_.size());
  this->check_result_ = this->DoBatchCheckThreshold(this->rule_batch_) || this->check_result_;
  this->SaveDeviceHistory(&data_, kRecordSize);
  this->rule_batch_.clear();
  // A burst of alarms (every limit raised at start-up) leaves no room held for the life of
  // the device; a batch of a few stays without allocating again.
  constexpr std::size_t kKeptBatch = 4;
  if (this->rule_batch_.capacity() > kKeptBatch) this->rule_batch_.shrink_to_fit();
}

// Mode 1: every rule-file signal is checked against the snapshot; data_mutex_ is held.
template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::RunRuleFilePass() {
  // The rule file and the snapshot both keep their keys in order: one walk finds every
  // member (adding one does not disturb it).
  MemberCursor cursor(json_data_);
  std::string derived_id;  // one buffer for every entry's derived id
  for (const auto& entry : ai_map_) {
    const std::string& key = entry.first;
    const std::string& signal_id = entry.second.first;
    const std::string& signal_name = entry.second.second;
    // Inserting access: a key the snapshot lacks becomes a null member.
    Json::Value* found = cursor.find(key);
    Json::Value& member = found != nullptr ? *found : json_data_[key];
    // Null members, texts such as the update time, arrays and objects have no float value;
    // a boolean has one (true is 1).
    const Json::ValueType type = member.type();
    if (type == Json::nullValue || type == Json::stringValue || type == Json::arrayValue ||
        type == Json::objectValue) {
      continue;
    }
    // The derived id needs characters 4 and 9; a shorter id was reported when it loaded.
    if (signal_id.size() < 9) continue;
    const float value = member.asFloat();
    derived_id.resize(signal_id.size());
    std::memcpy(&derived_id[0], signal_id.data(), signal_id.size());
    derived_id[3] = '6';
    derived_id[8] = '1';
    this->CheckThreshold(derived_id, signal_name, value, 1);
    // Without any report settings there is nothing to find (the usual case).
    if (!this->ao_settings_.empty()) CheckAOReport(derived_id, signal_id, value);
  }
}
