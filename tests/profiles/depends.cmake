# The subscription route tests send a download through the real fake core's mixed port.
add_dependencies(brimvale_profiles_tests fake-mihomo)
