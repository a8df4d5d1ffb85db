#pragma once
// The window's process draws no GL of its own: the page is drawn by the web process, with hardware
// acceleration off, and handed over in shared memory. Yet opening the display (GDK picks GLX visuals)
// and making the web context (WebKit opens an EGL display) each load the system's GL driver, which
// on a machine without a GPU is the software rasteriser with its compiler: about 30 MB of this
// process for nothing it uses.
//
// `WindowGlOff` keeps both from finding a driver: GDK's GL is turned off unless the user set GDK_GL,
// and libglvnd is given an empty list of EGL vendors. It is made at the start of the program, while
// the process has one thread (adding to the environment later could free the table another thread
// reads); each variable is put back as it was once its reader has run: `display_opened` after
// gtk_init, `web_context_made` as soon as the shell has its web context, before the web process
// starts, so the web process finds its driver as before.

#include <optional>
#include <string>

namespace brimvale::shell {

class WindowGlOff {
 public:
  WindowGlOff();
  ~WindowGlOff();
  WindowGlOff(const WindowGlOff&) = delete;
  WindowGlOff& operator=(const WindowGlOff&) = delete;

  void display_opened();
  void web_context_made();

 private:
  // One variable, changed until `restore`: its earlier value, or nothing when it was not set.
  struct Changed {
    const char* name;
    std::optional<std::string> before;
    bool pending = false;
    void restore();
  };
  Changed gdk_gl_{"GDK_GL", std::nullopt};
  Changed egl_vendors_{"__EGL_VENDOR_LIBRARY_FILENAMES", std::nullopt};
};

}  // namespace brimvale::shell
