# The desktop shell's tests run on an Xvfb display of their own and read its windows through Xlib.
find_package(X11 REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
target_link_libraries(brimvale_shell_tests PRIVATE brimvale_shell X11::X11 PkgConfig::CAIRO)
brimvale_test_runs(brimvale_shell_tests brimvale)
# Each of these tests ends in well under a minute; every wait in them is bounded inside this limit.
set(test_timeout 150)
