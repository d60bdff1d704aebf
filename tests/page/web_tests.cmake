# The page's tests, in Debian's chromium driven by playwright-core (npm ci
# in tests/page). Their results are compared with the command line's, so the
# native patch and mkpatch are built here too, from the same sources.
include(ExternalProject)
set(nativeTools ${CMAKE_BINARY_DIR}/native)
ExternalProject_Add(native_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${nativeTools}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${nativeTools} --target patch mkpatch
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

add_test(NAME web_page COMMAND node ${CMAKE_CURRENT_LIST_DIR}/page_test.mjs)
set_tests_properties(web_page PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 1200
  ENVIRONMENT "PATCH_SITE=${PATCH_SITE};PATCH_CLI=${nativeTools}/patch;MKPATCH_CLI=${nativeTools}/mkpatch;PATCH_EXAMPLES=${PROJECT_SOURCE_DIR}/examples;PATCH_SCRATCH=${CMAKE_BINARY_DIR}/web-scratch")
