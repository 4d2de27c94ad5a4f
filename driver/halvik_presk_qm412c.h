#pragma once
// The meter driver: the step machine that turns a polling round of six block reads into
// the record, the snapshot of named signals, and the control commands.
#include <atomic>
#include <cstdint>

#include "halvik_presk_qm412c_data.h"
#include "snapshot_text.h"
#include "sp_modbus.h"
#include "uni_data_device.h"
#include "update_time_texts.h"

extern template class UniDataDevice<HALVIK_PRESK_QM412C_Data_t, SPModbus, 5156>;

class HALVIK_PRESK_QM412C : public UniDataDevice<HALVIK_PRESK_QM412C_Data_t, SPModbus, 5156> {
 public:
  HALVIK_PRESK_QM412C();
  ~HALVIK_PRESK_QM412C() override;

  double Get_Value(unsigned int index, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int in_length, void* out, int capacity,
                      int& size) override;
  bool InitSetting(const Json::Value& settings) override;
  bool RefreshStatus() override;
  int process(unsigned char* frame, unsigned int length) override;
  int process_payload(SPModbus::tab_type tab, unsigned int length) override;
  void RunCheckThreshold() override;
  void GenJsonData() override;

  int write_result() const { return write_result_; }
  int expected_reply() const { return expected_reply_; }

 private:
  // Enters the twenty quantities of one circuit block into the snapshot under the names
  // that `prefix` and `circuit` form; the caller holds data_mutex_.
  void _halvik_presk_qm412c_ChannelInfo(const char* block, const char* prefix, int unused,
                                        const char* circuit);
  int WriteSingle(const void* in, int in_length);
  int WriteMultiple(const void* in, int in_length);
  int PassPayload(int code, const void* in, int in_length, void* out, int capacity, int& size);
  int ExportSnapshotText(void* out, int capacity, int& size);
  int ExportSnapshotAddress(void* out, int capacity, int& size);

  // Set once 803 has handed out the snapshot's address: from then on the host may change
  // the object at any time. Guarded by data_mutex_.
  bool snapshot_shared_ = false;
  // The 801 text; guarded by data_mutex_.
  qm412c::SnapshotText snapshot_text_;
  // The update time's texts of the rebuild; guarded by data_mutex_.
  qm412c::UpdateTimeTexts update_time_texts_;

  // The blocks of the round in flight as they came in, at their record offsets; guarded
  // by round_mutex_.
  unsigned char round_blocks_[sizeof(HALVIK_PRESK_QM412C_Data_t)] = {};

  // Written by the control thread and the receive thread alike.
  std::atomic<std::int32_t> write_result_;
  std::atomic<std::int32_t> expected_reply_;
};
