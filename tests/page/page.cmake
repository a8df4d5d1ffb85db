# The page's own tests: its modules under vitest and happy-dom, against a fake bridge.
find_program(BRIMVALE_NODE node REQUIRED)
add_test(NAME web.unit
  COMMAND ${BRIMVALE_NODE} ${CMAKE_SOURCE_DIR}/web/node_modules/vitest/vitest.mjs run --reporter=dot
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(web.unit PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=1")
