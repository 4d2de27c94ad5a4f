/*
 * Passes what a device produces (publications, history records, control requests, threshold
 * checks) to the sink of the controller that Init attached, or to a detached sink once that
 * controller is gone. The threshold checks also collect alarms in rule_batch_: CheckThreshold adds
 * an entry whenever the sink says so, CheckThresholdBool just on a change of state.
 * DoBatchCheckThreshold sends the batch its caller passes, leaves rule_batch_ as it is and starts
 * a new round of call numbering.
 */
#include "smd_vdevice.h"

#include <boost/lexical_cast.hpp>

#include "host_sink.h"
#include "smd_controller.h"

namespace {
HostSink g_detached_sink;  // for a device not (or no longer) attached to a controller
}

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

HostSink& SMDVDevice::sink() const {
  // The controller outlives every round it drives; a detached device publishes nowhere.
  if (auto c = controller_.lock()) return c->sink();
  return g_detached_sink;
}

bool SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                      const Json::Value& config) {
  // The move empties the parameter, so the base is handed the stored member instead.
  controller_ = std::move(controller);
  return VDeviceInterface::Init(controller_, data_id, config);
}

int SMDVDevice::DeviceIoControl(int code, const void* in, int in_length, void* out, int capacity,
                                int& size) {
  return sink().on_control(data_id_, code, in, in_length, out, capacity, size);
}

bool SMDVDevice::SendSP(int kind, const void* data, int length, bool flag) {
  // Null is refused even with length 0, while a non-null pointer with length 0 is published as an
  // empty record.
  if (data == nullptr || length < 0) return false;
  sink().on_publish(data_id_, kind, static_cast<const unsigned char*>(data), length, flag);
  return true;
}

bool SMDVDevice::SendDelayData(int, const void*, int, int) {
  return false;
}
bool SMDVDevice::SendDoData(unsigned int, int) {
  return false;
}
int SMDVDevice::ReadDi(unsigned int) {
  return -1;
}
double SMDVDevice::ReadAi(unsigned int) {
  return 0.0;
}
double SMDVDevice::Get_SP_Value(unsigned int, const std::string&) {
  return 0.0;
}

bool SMDVDevice::SaveDeviceHistory(const void* data, int length) {
  if (data == nullptr || length < 0) return false;
  sink().on_history(data_id_, static_cast<const unsigned char*>(data), length);
  return true;
}

bool SMDVDevice::CheckThreshold(const std::string& id, const std::string& name, float value,
                                int flag) {
  // The slot is the call's place in the round, taken before the sink's verdict: the third call
  // since the last batch writes slot 2 whether or not it alarms. Callers should therefore check
  // their signals in the same order every round.
  signal_values_.set(threshold_calls_++, name, value);
  if (!sink().on_check_threshold(data_id_, id, name, value, flag)) return false;
  rule_value rv;
  rv.alarm_id = id;
  rv.signal_name = name;
  // The text carries enough digits to restore the float, so 0.1f reads "0.100000001".
  rv.value_text = boost::lexical_cast<std::string>(value);
  rv.alarmed = true;
  rule_batch_.push_back(std::move(rv));
  return true;
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& signal_name,
                                    const std::string& alarm_id, const std::string& value_text,
                                    const std::string& alarm_text, bool alarmed,
                                    unsigned short flag) {
  sink().on_check_threshold_bool(data_id_, level, signal_name, alarm_id, value_text, alarm_text,
                                 alarmed, flag);
  // Only a change of state goes into the round's batch: a raise or a clear.
  auto it = alarm_states_.find(alarm_id);
  // An alarm id not seen before counts as not alarmed: a first false leaves no entry and reports
  // nothing, a first true is stored and batched as a raise.
  const bool was = it != alarm_states_.end() && it->second;
  if (it == alarm_states_.end()) {
    if (!alarmed) return false;
    it = alarm_states_.emplace(alarm_id, false).first;
  }
  if (was == alarmed) return false;
  it->second = alarmed;
  rule_batch_.push_back(rule_value{alarm_id, signal_name, level, value_text, alarm_text, alarmed});
  return true;
}

bool SMDVDevice::CheckAOReport(const std::string& signal_id, float value) {
  sink().on_ao_report(data_id_, signal_id, value);
  return true;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
  // Reset before the hand-over, so the next round starts at slot 0 whatever the sink answers.
  threshold_calls_ = 0;
  return sink().on_batch(data_id_, batch);
}
