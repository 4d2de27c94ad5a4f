/*
 * Makes a new device on each call; the provider itself keeps none.
 */
#include "halvik_presk_qm412c_provider.h"

#include "halvik_presk_qm412c.h"

HALVIK_PRESK_QM412CProvider::~HALVIK_PRESK_QM412CProvider() = default;

SMDSPDevice* HALVIK_PRESK_QM412CProvider::create() const {
  return new HALVIK_PRESK_QM412C();
}
