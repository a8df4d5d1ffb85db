/*
 * Checks when two CoreFileIdentity values count as equal. Each case changes one part of a fixed
 * sample and compares it with a fresh sample; size, path, times, volume serial and both halves of
 * the file index all take part.
 */
#include "records/core_file_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace brimvale {
namespace {

using namespace std::chrono_literals;

// The times are fixed offsets from the clock's epoch rather than the current time, so every call
// returns an equal value and the tests may call it repeatedly.
CoreFileIdentity installed_core() {
  const auto built = std::filesystem::file_time_type{} + 1000h;
  return CoreFileIdentity{48'211'456, "/opt/brimvale/bin/mihomo", built, built + 5min, 0x5a3c19e2, 0x0001, 0x00ab0042};
}

TEST(CoreFileIdentity, OnlyAnIdentityEqualInEveryPartReusesTheCachedVersion) {
  struct Case {
    const char* change;
    // Changes a copy in place. The creation time case dereferences the optional, which relies on
    // installed_core filling it.
    std::function<void(CoreFileIdentity&)> apply;
    bool equal;
  };
  // The doubled separator still compares equal because std::filesystem::path compares element by
  // element, not as raw text.
  const Case cases[] = {
      {"nothing", [](CoreFileIdentity&) {}, true},
      {"same components, spelled with a doubled separator",
       [](CoreFileIdentity& id) { id.path = "/opt/brimvale//bin/mihomo"; }, true},
      {"size", [](CoreFileIdentity& id) { id.size += 1; }, false},
      {"path", [](CoreFileIdentity& id) { id.path = "/opt/brimvale/bin/mihomo.old"; }, false},
      {"creation time", [](CoreFileIdentity& id) { *id.created += 1s; }, false},
      {"modification time absent", [](CoreFileIdentity& id) { id.modified.reset(); }, false},
      {"a copy on another volume", [](CoreFileIdentity& id) { id.volume_serial = 0x0badf00d; }, false},
      {"file index high half", [](CoreFileIdentity& id) { id.file_index_high = 2; }, false},
      {"file index low half", [](CoreFileIdentity& id) { id.file_index_low = 0x00ab0043; }, false},
  };
  for (const auto& c : cases) {
    CoreFileIdentity changed = installed_core();
    c.apply(changed);
    EXPECT_EQ(changed == installed_core(), c.equal) << c.change;
    // The comparison is repeated with the sides swapped to show that equality is symmetric.
    EXPECT_EQ(installed_core() == changed, c.equal) << c.change;
  }
}

// Two empty optionals are equal, but an empty one differs from any stored time, even the default
// one at the clock's epoch.
TEST(CoreFileIdentity, TimesAbsentOnBothSidesCompareEqual) {
  CoreFileIdentity left = installed_core();
  left.created.reset();
  left.modified.reset();
  CoreFileIdentity right = left;
  EXPECT_EQ(left, right);
  right.created = std::filesystem::file_time_type{};
  EXPECT_NE(left, right);
}

}  // namespace
}  // namespace brimvale
