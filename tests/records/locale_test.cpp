/*
 * Checks that a locale status is written as compact JSON with its keys in a fixed order, for a
 * pending and a settled selection, the language and format locale being separate values.
 */
#include "records/locale.h"

#include <gtest/gtest.h>

#include "util/json_write.h"

namespace brimvale {
namespace {

TEST(LocaleStatusJson, IsCompactWithKeysInRecordOrder) {
  EXPECT_EQ(to_compact_json(to_json_value(LocaleStatus{"system", "de", "de-AT", true})),
            R"({"preference":"system","language":"de","formatLocale":"de-AT","selectionPending":true})");
  EXPECT_EQ(to_compact_json(to_json_value(LocaleStatus{"zh-Hans", "zh-Hans", "zh-CN", false})),
            R"({"preference":"zh-Hans","language":"zh-Hans","formatLocale":"zh-CN","selectionPending":false})");
}

}  // namespace
}  // namespace brimvale
