/*
 * Gives devices their default behaviour: a processing flag that RefreshStatus raises and Reset
 * lowers, and port and send calls that go through the controller after a check that there is one.
 */
#include "smd_sp_device.h"

#include "smd_controller.h"

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() {
  processing_ = false;
  ++reset_count_;
}

bool SMDSPDevice::RefreshStatus() {
  processing_ = true;
  return true;
}

int SMDSPDevice::process(unsigned char*, unsigned int) {
  return 0;
}
bool SMDSPDevice::IsProcessing() const {
  return processing_;
}
bool SMDSPDevice::IsStalled() const {
  return false;
}

int SMDSPDevice::SendData(const unsigned char* data, unsigned int length) {
  auto c = controller();
  if (!c || data == nullptr) return -1;
  // The controller answers only true or false, so success is reported as the whole length.
  return c->send_frame(data, length) ? static_cast<int>(length) : -1;
}

int SMDSPDevice::SendParityData(const unsigned char* data, unsigned int length, char) {
  return SendData(data, length);
}

bool SMDSPDevice::OpenPort() {
  auto c = controller();
  return c && c->open_port();
}

void SMDSPDevice::ClosePort() {
  if (auto c = controller()) c->close_port();
}
