#pragma once
// The host's device interface. The order of the virtual operations below is the ABI
// through which plug-ins are loaded: never reorder, insert or remove one.
#include <json/value.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "smd_api.h"

class SMDController;

namespace smd {
// The length of a cached record as the byte overload takes it, or -1 when the size does
// not fit an int: narrowing would make 2^32 + 373 bytes look like a 373-byte record.
inline int cache_length(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(size);
}
}  // namespace smd

class SMD_API VDeviceInterface {
 public:
  VDeviceInterface();
  virtual double Get_Value(unsigned int index, const std::string& name) const;
  virtual bool LoadFromCache(const std::string& cache);
  virtual bool LoadFromCache(const unsigned char* buf, int len);
  virtual std::uint32_t DataId() const;
  virtual const std::string& DeviceType() const;
  virtual int DeviceIoControl(int code, const void* in, int in_length, void* out, int capacity,
                              int& size);
  virtual void RoundDone();
  virtual bool UseControllerDb() const;
  virtual ~VDeviceInterface();
  virtual void Reset();
  virtual bool InitV();
  virtual bool Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                    const Json::Value& config);
  virtual bool InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& device_type) const;
  virtual VDeviceInterface* GetChildVDevice(unsigned int index);
  virtual std::vector<VDeviceInterface*> GetAllChildVDevices();

  VDeviceInterface(const VDeviceInterface&) = delete;
  VDeviceInterface& operator=(const VDeviceInterface&) = delete;

 protected:
  std::uint32_t data_id_ = 0;
  std::string device_type_;
};
