#pragma once
// The null-ended array of pointers that exec and posix_spawn take, over texts that outlive it.

#include <string>
#include <vector>

namespace brimvale::platform {

[[nodiscard]] inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace brimvale::platform
