# The catalog check of the page's Fluent runtime against the native reader (web/tests/catalogs.test.mjs).
add_test(NAME web.catalogs
  COMMAND ${BRIMVALE_NODE} --test ${CMAKE_SOURCE_DIR}/web/tests/catalogs.test.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(web.catalogs PROPERTIES
  ENVIRONMENT "BRIMVALE_CATALOG_DUMP=$<TARGET_FILE:brimvale-catalog-dump>"
  TIMEOUT 120)
