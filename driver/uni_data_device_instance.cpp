#include "halvik_presk_qm412c.h"

// The one instantiation of the generic data device.
template class UniDataDevice<HALVIK_PRESK_QM412C_Data_t, SPModbus, 5156>;
