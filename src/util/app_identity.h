#pragma once
// Who this program is: product name, version and application identifier.

#include <string_view>

namespace brimvale {

inline constexpr std::string_view kProductName = "Brimvale";
inline constexpr std::string_view kAppVersion = "0.7.54";
inline constexpr std::string_view kAppIdentifier = "com.talqo.corvidstation";

}  // namespace brimvale
