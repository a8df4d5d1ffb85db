brimvale_test_runs(brimvale_entry_tests brimvale brimvale-headless brimvale_tun_helper brimvale_login_helper fake-mihomo
  brimvale-proxy-takeover)
