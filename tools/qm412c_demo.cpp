// A short demonstration: loads the plug-in as the gateway does, drives one polling round
// of real Modbus RTU frames through the device and prints the record it published.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "host_sink.h"
#include "modbus_frame.h"
#include "provider.h"
#include "smd_controller.h"
#include "sp_modbus.h"

namespace {

// Receives what the device publishes and prints it as hex, sixteen bytes to a row.
class PrintingSink : public HostSink {
 public:
  void on_publish(std::uint32_t data_id, int kind, const unsigned char* data, int length,
                  bool) override {
    std::printf("published record kind %d of device %u, %d bytes:\n", kind, data_id, length);
    for (int i = 0; i < length; ++i) std::printf("%02X%s", data[i], (i % 16 == 15) ? "\n" : " ");
    std::printf("\n");
  }
};

// Splits a float's bits into two registers, low half first: 1.0f is 0x3F800000, so 0x0000 goes in
// before 0x3F80.
void put_float_low_word_first(std::vector<std::uint16_t>& regs, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  regs.push_back(static_cast<std::uint16_t>(bits & 0xFFFFu));
  regs.push_back(static_cast<std::uint16_t>(bits >> 16));
}

}  // namespace

// Takes the plug-in from the first argument, or else the built-in path. The meter's side is made
// up here: for each read of the device's plan, the request and then a matching response go to
// process(), and the record comes out through the sink.
int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : QM412C_PLUGIN_PATH;
  dlerror();
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  // Emptied so that a message found after dlsym() belongs to that lookup; a null result alone
  // would not prove a failure.
  dlerror();
  void* sym = dlsym(lib, kGetProvidersSymbol);
  if (const char* err = dlerror()) {
    std::fprintf(stderr, "no entry %s in %s: %s\n", kGetProvidersSymbol, path, err);
    return 1;
  }
  auto get_providers = reinterpret_cast<get_providers_fn>(sym);
  auto providers = get_providers();
  auto* factory = dynamic_cast<SMDSPDeviceProvider*>(providers.at(0).get());
  if (factory == nullptr) {
    std::fprintf(stderr, "the provider of %s is not a serial-device provider\n", path);
    return 1;
  }
  // Declared before the controller, which is given its address, so that it is destroyed later.
  PrintingSink sink;
  auto controller = std::make_shared<SMDController>(&sink);
  {
    // The device lives only in this block: it is deleted before the providers are cleared, while
    // its library is still loaded.
    std::unique_ptr<SMDSPDevice> device(factory->create());
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    device->Init(controller, 17, Json::Value());
    device->InitV();
    Json::Value settings;
    settings["appSetting"]["b_mode"] = "3";
    device->InitSetting(settings);

    const ModbusSettings& plan = modbus->modbus_settings();
    // Runs on across all the reads, so each float sent is one higher than the last and can be told
    // apart in the record.
    float value = 1.0f;
    for (const ReadRequest& read : plan.reads) {
      // A Modbus RTU read request has eight bytes: slave, function, two each for start and count,
      // and a two-byte CRC.
      std::uint8_t request[8];
      smd::build_read_request(request, sizeof request, plan.slave, read.function, read.start,
                              read.count);
      device->process(request, sizeof request);  // as a monitor on the line sees it
      std::vector<std::uint16_t> regs;
      // An even count is filled with floats of two registers each, so a first read of 4 carries
      // 1.0 and 2.0. An odd count cannot be all floats and gets the plain words 100, 101 and so
      // on.
      if (read.count % 2 == 0) {
        while (regs.size() < read.count) put_float_low_word_first(regs, value++);
      } else {
        for (std::uint16_t r = 0; r < read.count; ++r)
          regs.push_back(static_cast<std::uint16_t>(100 + r));
      }
      std::uint8_t response[smd::kMaxAdu];
      const std::size_t n = smd::build_read_response(response, sizeof response, plan.slave,
                                                     read.function, regs.data(), regs.size());
      // Only the n bytes that were built are passed on, not the whole buffer.
      const int r = device->process(response, static_cast<unsigned>(n));
      std::printf("read %u registers at %u: process gives %d\n", read.count, read.start, r);
    }
  }
  providers.clear();
  return 0;
}
