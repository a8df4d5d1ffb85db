// The window's decision on an address the page asks for: which go to the system's handler.

#include "app/outside_links.h"

#include <gtest/gtest.h>

namespace brimvale::app {
namespace {

// Runs opens_in_system_handler over a table of addresses and click flags, then
// is_outside_link_scheme over bare addresses, since the first weighs scheme and flags together and
// the second the scheme alone.
TEST(OutsideLinks, AClickOpensWebLinksAlwaysAndMailOrTelephoneOnlyInANewWindowOrWithCtrlOrShift) {
  struct Case {
    const char* uri;
    bool user_gesture;
    bool new_window;
    bool ctrl_or_shift;
    bool opens;
  };
  // Neighbouring rows differ in few flags to isolate each one. A mailto link with a gesture alone
  // stays shut and opens once either new_window or ctrl_or_shift is set, while an https link with
  // both set but no gesture stays shut.
  const Case cases[] = {
      {"https://example.com/", true, false, false, true},
      {"HTTP://example.com/", true, false, false, true},
      {"https://example.com/", true, true, false, true},
      {"https://example.com/", false, true, true, false},
      {"mailto:someone@example.com", true, false, false, false},
      {"mailto:someone@example.com", true, true, false, true},
      {"mailto:someone@example.com", true, false, true, true},
      {"tel:+4912345", true, false, true, true},
      {"tel:+4912345", true, true, false, true},
      {"tel:+4912345", false, true, false, false},
      {"file:///etc/passwd", true, true, true, false},
      {"javascript:alert(1)", true, true, true, false},
      {"ftp://example.com/", true, true, true, false},
      {"mailtox:someone", true, true, true, false},
      {"no scheme at all", true, true, true, false},
  };
  for (const Case& c : cases) {
    const LinkRequest request{
        .uri = c.uri, .user_gesture = c.user_gesture, .new_window = c.new_window, .ctrl_or_shift = c.ctrl_or_shift};
    EXPECT_EQ(opens_in_system_handler(request), c.opens)
        << c.uri << " gesture=" << c.user_gesture << " new=" << c.new_window << " mod=" << c.ctrl_or_shift;
  }
  // "TEL:1" is here because schemes must match whatever their case.
  for (const char* uri : {"https://a.example", "http://a.example", "mailto:a@b.example", "TEL:1"}) {
    EXPECT_TRUE(is_outside_link_scheme(uri)) << uri;
  }
  // The application's own brimvale scheme must not count as outside, or its pages would be handed
  // to the system.
  for (const char* uri : {"file:///x", "brimvale://app/", "data:text/html,x", ""}) {
    EXPECT_FALSE(is_outside_link_scheme(uri)) << uri;
  }
}

}  // namespace
}  // namespace brimvale::app
