add_dependencies(brimvale_ai_tests fake-mihomo)
