#include "records/locale.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(LocaleStatusJson, IsCompactWithKeysInRecordOrder) {
  EXPECT_EQ(write_locale_status({"system", "de", "de-AT", true}),
            R"({"preference":"system","language":"de","formatLocale":"de-AT","selectionPending":true})");
  EXPECT_EQ(write_locale_status({"zh-Hans", "zh-Hans", "zh-CN", false}),
            R"({"preference":"zh-Hans","language":"zh-Hans","formatLocale":"zh-CN","selectionPending":false})");
}

}  // namespace
}  // namespace brimvale
