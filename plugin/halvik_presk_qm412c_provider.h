/*
 * Ties the plug-in's device type to the host's provider interface.
 */
#pragma once
#include "provider.h"

class HALVIK_PRESK_QM412CProvider : public SMDSPDeviceProvider {
 public:
  ~HALVIK_PRESK_QM412CProvider() override;
  SMDSPDevice* create() const override;
};
