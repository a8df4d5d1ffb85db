#pragma once
// Stored documents keep only finite numbers: the writer would put null where a number is not finite,
// and the reader refuses that null, so such a document would no longer load. Its store refuses to
// write it instead and the previous file stays.

#include <string_view>

#include "util/result.h"

namespace brimvale {

// Fails with an Io error naming `where` (a key path such as "nodes.A.multiplier") when `value` is
// NaN or infinite.
[[nodiscard]] Result<void> require_finite(double value, std::string_view where);

}  // namespace brimvale
