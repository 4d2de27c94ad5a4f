#pragma once
// The host's serial-port device: the port, the frame entry and the line's bookkeeping.
#include <cstddef>
#include <cstdint>

#include "smd_api.h"
#include "smd_vdevice.h"

class SMD_API SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  void Reset() override;

  virtual bool RefreshStatus();
  virtual int process(unsigned char* frame, unsigned int length);
  virtual bool IsProcessing() const;
  virtual bool IsStalled() const;
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, char parity);
  virtual bool OpenPort();
  virtual void ClosePort();

  int err_count() const { return err_count_; }
  int baud_rate() const { return baud_rate_; }
  unsigned char host_flag() const { return host_flag_; }
  int reset_count() const { return reset_count_; }

 protected:
  int err_count_ = 0;
  int baud_rate_ = 9600;
  unsigned char host_flag_ = 0;
  bool processing_ = false;
  int reset_count_ = 0;  // how often a round or a write was settled
};
