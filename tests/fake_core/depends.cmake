# The tests run the real fake core as a child process.
brimvale_test_runs(brimvale_fake_core_tests fake-mihomo)
# Debian builds cpp-httplib as a shared library; the loopback target server of the proxy tests uses it.
target_link_libraries(brimvale_fake_core_tests PRIVATE cpp-httplib)
