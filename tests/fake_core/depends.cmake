# The tests run the real fake core as a child process.
add_dependencies(brimvale_fake_core_tests fake-mihomo)
