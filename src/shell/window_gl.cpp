#include "shell/window_gl.h"

#include <stdlib.h>

namespace brimvale::shell {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = ::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

WindowGlOff::WindowGlOff() {
  gdk_gl_.before = variable(gdk_gl_.name);
  if (!gdk_gl_.before) {
    ::setenv(gdk_gl_.name, "disable", 1);
    gdk_gl_.pending = true;
  }
  // A vendor list naming one file that holds no vendor: EGL finds no driver in this process.
  egl_vendors_.before = variable(egl_vendors_.name);
  ::setenv(egl_vendors_.name, "/dev/null", 1);
  egl_vendors_.pending = true;
}

WindowGlOff::~WindowGlOff() {
  gdk_gl_.restore();
  egl_vendors_.restore();
}

void WindowGlOff::display_opened() { gdk_gl_.restore(); }

void WindowGlOff::web_context_made() { egl_vendors_.restore(); }

// Removing a variable, or replacing the value of one that is there, never frees the environment's
// table: safe beside other threads.
void WindowGlOff::Changed::restore() {
  if (!pending) return;
  pending = false;
  if (before) {
    ::setenv(name, before->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace brimvale::shell
