# The subscription route tests send a download through the real fake core's mixed port.
brimvale_test_runs(brimvale_profiles_tests fake-mihomo)
