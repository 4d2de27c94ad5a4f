// The plug-in's one exported entry.
#include <memory>
#include <vector>

#include "halvik_presk_qm412c_provider.h"

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// Returns a new list holding one provider; the vector crosses the boundary by value, so host and
// plug-in need matching C++ library layouts.
extern "C" SMD_API std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<Provider> provider = std::make_shared<HALVIK_PRESK_QM412CProvider>();
  providers.push_back(std::move(provider));
  return providers;
}
