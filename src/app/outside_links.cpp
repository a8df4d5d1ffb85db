/*
 * Sorts a link by its scheme, the lower-cased text before the first colon, and decides whether the
 * click behind it sends it to the system's handler.
 */
#include "app/outside_links.h"

#include <string>

#include "util/ascii_case.h"

namespace brimvale::app {
namespace {

std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  // Without a colon the scheme is empty and matches none of the four names.
  return colon == std::string_view::npos ? std::string() : lower_ascii(uri.substr(0, colon));
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool is_outside_link_scheme(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  return is_web_scheme(scheme) || scheme == "mailto" || scheme == "tel";
}

bool opens_in_system_handler(const LinkRequest& request) {
  if (!request.user_gesture || !is_outside_link_scheme(request.uri)) return false;
  return is_web_scheme(scheme_of(request.uri)) || request.new_window || request.ctrl_or_shift;
}

}  // namespace brimvale::app
