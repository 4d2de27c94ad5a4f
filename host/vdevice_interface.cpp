/*
 * Fallback behaviour for a device that overrides nothing: set-up calls succeed, while value reads,
 * cache loads and control calls report failure.
 */
#include "vdevice_interface.h"

#include <stdexcept>

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

double VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  // Throwing keeps a missing value from being taken for a real reading such as 0.
  throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& cache) {
  const int length = smd::cache_length(cache.size());
  // Refuses an oversized cache before its length reaches the byte overload.
  if (length < 0) return false;
  // The call is virtual, so a device that overrides just the byte overload also serves callers
  // holding a string.
  return LoadFromCache(reinterpret_cast<const unsigned char*>(cache.data()), length);
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) {
  return false;
}
std::uint32_t VDeviceInterface::DataId() const {
  return data_id_;
}
const std::string& VDeviceInterface::DeviceType() const {
  return device_type_;
}
int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& size) {
  size = 0;
  return -1;
}
void VDeviceInterface::RoundDone() {}
bool VDeviceInterface::UseControllerDb() const {
  return false;
}
void VDeviceInterface::Reset() {}
bool VDeviceInterface::InitV() {
  return true;
}
bool VDeviceInterface::Init(std::weak_ptr<SMDController>, unsigned int data_id,
                            const Json::Value&) {
  data_id_ = data_id;
  return true;
}
bool VDeviceInterface::InitSetting(const Json::Value&) {
  return true;
}
bool VDeviceInterface::IsSupportDevice(const std::string& device_type) const {
  // An unset type matches nothing, not even an empty query.
  return !device_type_.empty() && device_type == device_type_;
}
VDeviceInterface* VDeviceInterface::GetChildVDevice(unsigned int) {
  return nullptr;
}
std::vector<VDeviceInterface*> VDeviceInterface::GetAllChildVDevices() {
  return {};
}
