# The catalog check of the page's Fluent runtime against the native reader (web/tests/catalogs.test.mjs).
add_test(NAME web.catalogs
  COMMAND ${BRIMVALE_NODE} --test ${CMAKE_SOURCE_DIR}/web/tests/catalogs.test.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(web.catalogs PROPERTIES
  ENVIRONMENT "BRIMVALE_CATALOG_DUMP=$<TARGET_FILE:brimvale-catalog-dump>"
  TIMEOUT 120)

# The catalogs against each other, the sources' Chinese texts and the ids the page names.
add_test(NAME web.catalog_check
  COMMAND ${BRIMVALE_NODE} ${CMAKE_SOURCE_DIR}/web/tools/catalog.mjs check
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(web.catalog_check PROPERTIES TIMEOUT 120)

# The catalog tool itself, on small fixtures.
add_test(NAME web.catalog_tool
  COMMAND ${BRIMVALE_NODE} --test ${CMAKE_SOURCE_DIR}/web/tools/tests/catalog_tool.test.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(web.catalog_tool PROPERTIES TIMEOUT 120)
