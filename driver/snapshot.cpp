// The snapshot of named signals and the value lookup.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <stdexcept>

#include "circuit_signals.h"
#include "halvik_presk_qm412c.h"
#include "record_codec.h"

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

void HALVIK_PRESK_QM412C::GenJsonData() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (round_time_ == json_time_) return;
  json_time_ = round_time_;
  const unsigned char* rec = reinterpret_cast<const unsigned char*>(&round_record_);

  for (std::size_t k = 0; k < qm412c::kCircuitCount; ++k) {
    char block[qm412c::kCircuitBytes];
    std::memcpy(block, rec + qm412c::circuit_offset(k), sizeof block);
    const char circuit[2] = {static_cast<char>('1' + k), '\0'};
    _halvik_presk_qm412c_ChannelInfo(block, "", 0, circuit);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    json_data_[qm412c::kVoltageNames[i]] =
        Json::Value(static_cast<double>(qm412c::load_f32le(rec + qm412c::kVoltageOffset + 4 * i)));
  }
  json_data_[qm412c::kPtName] = Json::Value(
      static_cast<double>(static_cast<float>(qm412c::load_u16le(rec + qm412c::kRatioOffset))));
  for (std::size_t n = 0; n < qm412c::kCtCount; ++n) {
    const unsigned char* p = rec + qm412c::kRatioOffset + 2 + 2 * n;
    json_data_[qm412c::ct_names()[n]] =
        Json::Value(static_cast<double>(static_cast<float>(qm412c::load_u16le(p))));
  }
  const unsigned char* t = rec + qm412c::kUpdateTimeOffset;
  char text[40];
  std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", qm412c::load_u16le(t), t[2], t[3], t[4],
                t[5], t[6]);
  json_data_[qm412c::kUpdateTimeName] = Json::Value(text);
}

double HALVIK_PRESK_QM412C::Get_Value(unsigned int, const std::string&) const {
  if (!data_valid_) throw std::out_of_range("数据未就绪");
  const boost::posix_time::ptime now = clock().local_now();
  if (!last_update_.is_special() && !now.is_special()) {
    const long long age = (now - last_update_).total_seconds();
    if (age >= 61) throw std::out_of_range("数据已超时");
  }
  // Fresh data, a clock set back included: this driver serves no single values.
  throw std::out_of_range("不支持变量");
}
