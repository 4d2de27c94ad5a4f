#include <cstring>

#include "fuzz_input.h"
#include "fuzz_rig.h"
#include "fuzz_targets.h"

namespace qm412c_fuzz {
namespace {

// The rule modes a body runs in: none, the JSON identity tables, the JSON limits (the
// rule file of mode 1 is the settings target's).
void set_mode(FuzzRig& rig, std::uint8_t selector) {
  Json::Value settings;
  switch (selector % 3) {
    case 0:
      settings["appSetting"]["b_mode"] = "0";
      break;
    case 1:
      settings["appSetting"]["b_mode"] = "3";
      settings["thresholdSetting"]["A相电压"]["ID"] = "0418101001";
      break;
    default: {
      settings["appSetting"]["b_mode"] = "5";
      Json::Value& s = settings["thresholdSetting"]["v"];
      s["ID"] = "0418101001";
      s["SignalName"] = "A相电压";
      s["UpValue"] = "250";
      s["UpReconverValue"] = "240";
      s["UpAlarmLevel"] = "1";
      s["LowValue"] = "-5";
      s["LowReconverValue"] = "5";
      s["LowAlarmLevel"] = "2";
      break;
    }
  }
  rig.device->InitSetting(settings);
}

void feed(FuzzRig& rig, std::vector<std::uint8_t> frame, bool write_reply) {
  if (write_reply) {
    rig.device->deliver_write_reply(frame.data(), static_cast<unsigned>(frame.size()));
  } else {
    rig.device->process(frame.data(), static_cast<unsigned>(frame.size()));
  }
}

void command(FuzzRig& rig, int code, const std::vector<std::uint8_t>& in) {
  int size = 0;
  std::uint8_t out[8];
  rig.device->DeviceIoControl(code, in.empty() ? nullptr : in.data(), static_cast<int>(in.size()),
                              out, sizeof out, size);
}

}  // namespace

int fuzz_frames(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  FuzzRig rig;
  set_mode(rig, input.byte());
  rig.check();
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    switch (op & 0x0F) {
      case 0:  // a raw frame of up to 511 bytes
      case 1: {
        const std::size_t length = input.byte() + ((op & 0x10) ? 256u : 0u);
        feed(rig, input.bytes(length), (op & 0x0F) == 1);
        break;
      }
      case 2:
        rig.device->RefreshStatus();
        break;
      case 3:
        command(rig, 206, input.bytes(4));
        break;
      case 4:
        command(rig, 210, input.bytes(input.byte()));
        break;
      case 5:
        command(rig, (op & 0x10) ? 320 : 310, input.bytes(input.byte()));
        break;
      case 6:  // a request as a monitor sees it; a round start when it asks for 4000
        feed(rig,
             request_frame((op & 0x10) ? 3 : input.byte(), (op & 0x20) ? 4000 : input.u16(),
                           input.u16()),
             false);
        break;
      case 7: {  // a well-formed response of up to 127 registers
        std::vector<std::uint16_t> registers(input.byte() % 128);
        for (auto& r : registers) r = input.u16();
        feed(rig, response_frame(registers), (op & 0x10) != 0);
        break;
      }
      case 8: {  // a well-formed write reply, to the host's route or to process
        const std::uint8_t function = (op & 0x10) ? 16 : 6;
        const std::uint16_t reg = input.u16();
        feed(rig, write_reply_frame(function, reg, input.u16()), (op & 0x20) == 0);
        break;
      }
      case 9:
        rig.round(static_cast<float>(input.u16()));
        break;
      default: {  // a well-formed frame with one byte changed
        std::vector<std::uint8_t> frame = response_frame(std::vector<std::uint16_t>(40, 7));
        frame[input.byte() % frame.size()] ^= static_cast<std::uint8_t>(input.byte() | 1u);
        feed(rig, frame, false);
        break;
      }
    }
    rig.check();
  }
  return 0;
}

}  // namespace qm412c_fuzz
