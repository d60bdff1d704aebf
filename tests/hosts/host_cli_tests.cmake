# The command-line table is a host program (it forks and watches file
# modes), so a cross build builds it for this machine from the same source
# tree; the table then runs the cross-built tool through a command of its
# own. Gives PATCH_HOST_CLI_TESTS, the table's program,
# PATCH_HOST_MAKER_TESTS, the maker's, and PATCH_HOST_SET_TESTS, the sets'.
include(ExternalProject)
set(PATCH_HOST_BUILD ${CMAKE_BINARY_DIR}/host)
ExternalProject_Add(host_cli_tests
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PATCH_HOST_BUILD}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${PATCH_HOST_BUILD} --target cli_tests maker_tests set_tests
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
set(PATCH_HOST_CLI_TESTS ${PATCH_HOST_BUILD}/tests/cli_tests)
set(PATCH_HOST_MAKER_TESTS ${PATCH_HOST_BUILD}/tests/maker_tests)
set(PATCH_HOST_SET_TESTS ${PATCH_HOST_BUILD}/tests/set_tests)
