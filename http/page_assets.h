#pragma once

#include <cstddef>
#include <string_view>

// The page's files as the build embedded them from http/page/.
struct PageAsset {
  const char* name;  // "index.html"
  std::string_view content;
};
extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;
