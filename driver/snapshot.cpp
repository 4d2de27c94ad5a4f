// The snapshot of named signals and the value lookup.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "circuit_signals.h"
#include "halvik_presk_qm412c.h"
#include "member_cursor.h"
#include "record_codec.h"
#include "snapshot_signals.h"

void HALVIK_PRESK_QM412C::_halvik_presk_qm412c_ChannelInfo(const char* block, const char* prefix,
                                                           int /*unused*/, const char* circuit) {
  unsigned char copy[qm412c::kCircuitBytes];
  std::memcpy(copy, block, sizeof copy);
  // Every caller passes an empty prefix and circuits "1" to "4": their names are formed once.
  const bool cached =
      prefix[0] == '\0' && circuit[0] >= '1' && circuit[0] <= '4' && circuit[1] == '\0';
  const std::size_t base =
      cached ? static_cast<std::size_t>(circuit[0] - '1') * qm412c::kQuantitiesPerCircuit : 0;
  for (std::size_t i = 0; i < qm412c::kQuantitiesPerCircuit; ++i) {
    const double value = static_cast<double>(qm412c::load_f32le(copy + 4 * i));
    if (cached) {
      json_data_[qm412c::circuit_names()[base + i]] = Json::Value(value);
    } else {
      json_data_[qm412c::format_circuit_name(i, prefix, circuit)] = Json::Value(value);
    }
  }
}

void HALVIK_PRESK_QM412C::RunCheckThreshold() {}

namespace {

// "year-month-day hour:minute:second", each number in plain decimal.
std::size_t update_time_text(const unsigned char* t, char* out, std::size_t capacity) {
  const unsigned fields[] = {qm412c::load_u16le(t), t[2], t[3], t[4], t[5], t[6]};
  const char separators[] = {'-', '-', ' ', ':', ':'};
  char* p = out;
  char* const end = out + capacity;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) *p++ = separators[i - 1];
    p = std::to_chars(p, end, fields[i]).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

Json::Value signal_value(const qm412c::SnapshotSignal& signal, const unsigned char* rec) {
  const unsigned char* p = rec + signal.offset;
  switch (signal.source) {
    case qm412c::SignalSource::f32:
      return Json::Value(static_cast<double>(qm412c::load_f32le(p)));
    case qm412c::SignalSource::u16:
      return Json::Value(static_cast<double>(static_cast<float>(qm412c::load_u16le(p))));
    case qm412c::SignalSource::time:
      break;
  }
  char text[40];
  return Json::Value(text, text + update_time_text(p, text, sizeof text));
}

}  // namespace

void HALVIK_PRESK_QM412C::GenJsonData() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  // The host may have stored anything at the address that 803 hands out: what is not an
  // object is taken as the null snapshot, made an object again and rebuilt now.
  const bool retyped = !json_data_.isObject() && !json_data_.isNull();
  if (retyped) json_data_ = Json::Value(Json::objectValue);
  if (round_count_ == json_round_ && !retyped) return;
  json_round_ = round_count_;
  json_time_ = round_time_;
  const unsigned char* rec = reinterpret_cast<const unsigned char*>(&round_record_);
  // The members the circuits (as _halvik_presk_qm412c_ChannelInfo names them), voltages,
  // ratios and time give, each assigned in place: found by one walk through the object in
  // key order rather than by a search per key. A member not found is added.
  //   Assigning a member a new value also drops the member's comments and source offsets,
  // which only a host writing through the address that 803 hands out can have set: until
  // then exchanging the payloads alone does the same.
  const auto& signals = qm412c::snapshot_signals();
  if (!snapshot_shared_ && json_data_.size() == signals.size()) {
    // Until 803 has handed out its address only this device changes the snapshot, and it
    // never removes a member: as many members as signals are the signals, in key order.
    Json::Value::iterator it = json_data_.begin();
    for (const qm412c::SnapshotSignal& signal : signals) {
      if (signal.source == qm412c::SignalSource::time) {
        char text[40];
        update_time_texts_.set(*it, text, update_time_text(rec + signal.offset, text, sizeof text));
      } else {
        Json::Value value = signal_value(signal, rec);
        it->swapPayload(value);
      }
      ++it;
    }
    return;
  }
  MemberCursor cursor(json_data_);
  for (const qm412c::SnapshotSignal& signal : signals) {
    Json::Value* member = cursor.find(signal.key);
    if (member == nullptr) member = &json_data_[signal.key];
    Json::Value value = signal_value(signal, rec);
    if (snapshot_shared_) {
      *member = std::move(value);
    } else {
      member->swapPayload(value);
    }
  }
}

double HALVIK_PRESK_QM412C::Get_Value(unsigned int, const std::string&) const {
  // The latest round's time as its writer left it: a round may be completing on another
  // thread, or on this one around the host operation that asks.
  const std::int64_t seconds = round_seconds_.load(std::memory_order_acquire);
  if (seconds == kNoRound) throw std::out_of_range("数据未就绪");
  const boost::posix_time::ptime now = clock().local_now();
  if (seconds != kNoRound + 1 && !now.is_special()) {
    const long long age = seconds_of(now) - seconds;
    if (age >= 61) throw std::out_of_range("数据已超时");
  }
  // Fresh data, a clock set back included: this driver serves no single values.
  throw std::out_of_range("不支持变量");
}
