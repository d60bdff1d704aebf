# Tests of a cross-built tool, run through CMAKE_CROSSCOMPILING_EMULATOR:
# Wine for the Windows build (see tests/wine_ctest.sh), qemu-user for the
# other processors' Linux builds.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(WARNING "no emulator for the cross-built programs: tests not added")
  return()
endif()

# Wine keeps its state under the build folder, never in the user's home.
# The tests get these settings, and so does tests/wine_ctest.sh through
# wine.env: it makes that same prefix and starts its server before CTest.
if(WIN32)
  set(PATCH_EMULATOR_ENVIRONMENT
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix" "WINEDEBUG=-all")
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 wine)
  set(wineEnv "WINE=${wine}" ${PATCH_EMULATOR_ENVIRONMENT})
  list(TRANSFORM wineEnv REPLACE "^([A-Z]+)=(.*)$" "\\1='\\2'")
  list(JOIN wineEnv "\n" wineEnv)
  file(WRITE ${CMAKE_BINARY_DIR}/wine.env "${wineEnv}\n")
  # Windows ends lines with CR LF and has no Unix file modes.
  set(PATCH_CLI_OPTIONS --eol=crlf --no-unix-permissions)
else()
  set(PATCH_EMULATOR_ENVIRONMENT "")
  set(PATCH_CLI_OPTIONS "")
endif()

# The unit tests, cross-built like the tool, with GoogleTest built from the
# sources Debian ships with libgtest-dev.
set(PATCH_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${PATCH_GTEST_SOURCE}/CMakeLists.txt)
  message(WARNING "no GoogleTest sources in ${PATCH_GTEST_SOURCE} "
                  "(apt-get install libgtest-dev): tests not added")
  return()
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${PATCH_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 for ARM64 and s390x misjudges a string copy in GoogleTest's own
  # sources; the tool's code keeps every warning.
  target_compile_options(gtest PRIVATE -Wno-restrict)
endif()
add_executable(unit_tests description_test.cpp target_test.cpp scan_test.cpp)
target_link_libraries(unit_tests PRIVATE patchcore GTest::gtest_main)
add_test(NAME unit COMMAND unit_tests)

# The command-line table runs the cross-built tool through the emulator.
include(host_cli_tests.cmake)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
add_test(NAME cli
  COMMAND ${PATCH_HOST_CLI_TESTS}
          "--tool=${emulator} $<TARGET_FILE:patch>" ${PATCH_CLI_OPTIONS})
set_tests_properties(unit cli PROPERTIES ENVIRONMENT "${PATCH_EMULATOR_ENVIRONMENT}")
