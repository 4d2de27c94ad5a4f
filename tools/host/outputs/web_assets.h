#pragma once
// The page's own files (tools/host/outputs/web/), built into the program so that it serves
// them wherever it is installed.
#include <cstddef>

struct WebAsset {
  const char* path;  // as requested: "/", "/page.js"
  const char* content_type;
  const char* body;
  std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;
