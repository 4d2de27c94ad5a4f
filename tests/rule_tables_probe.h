#pragma once
// A meter device whose rule tables a test can read: the loaders fill tables that only the
// round completion reads, so the settings tests look at them directly.
#include <memory>

#include "test_support.h"

namespace testing_support {

class RuleTablesProbe : public HALVIK_PRESK_QM412C {
 public:
  using UniDataDevice::ai_map_;
  using UniDataDevice::alarm_map_;
  using UniDataDevice::json_data_;
  using UniDataDevice::low2_threshold_map_;
  using UniDataDevice::low_threshold_map_;
  using UniDataDevice::mobile_id_map_;
  using UniDataDevice::signal_name_map_;
  using UniDataDevice::up2_threshold_map_;
  using UniDataDevice::up_threshold_map_;
  // The host's per-signal tables that the mode-3 lines show.
  using SMDVDevice::signal_levels_;
  using SMDVDevice::signal_values_;
};

// Puts a probe (a test's subclass of the meter device) in the place of the rig's device,
// attached as the rig attaches its own.
template <typename Probe = RuleTablesProbe>
Probe& attach_probe(Rig& rig) {
  auto probe = std::make_unique<Probe>();
  Probe& ref = *probe;
  ref.set_clock(&rig.clock);
  ref.Init(rig.controller, 17, Json::Value());
  rig.device = std::move(probe);
  return ref;
}

}  // namespace testing_support
