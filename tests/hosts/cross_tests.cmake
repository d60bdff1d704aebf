# Tests of a cross-built tool, run through CMAKE_CROSSCOMPILING_EMULATOR:
# Wine for the Windows build (see tests/hosts/wine_ctest.sh), qemu-user for the
# other processors' Linux builds.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(WARNING "no emulator for the cross-built programs: tests not added")
  return()
endif()

# Wine keeps its state under the build folder, never in the user's home.
# The tests get these settings, and so does tests/hosts/wine_ctest.sh through
# wine.env: it makes that same prefix and starts its server before CTest.
# Wine turns the Unix argv and file names into UTF-16 by the locale's
# encoding: it must be UTF-8 for names in other scripts to arrive whole.
if(WIN32)
  set(PATCH_EMULATOR_ENVIRONMENT
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix" "WINEDEBUG=-all" "LC_ALL=C.UTF-8")
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 wine)
  set(wineEnv "WINE=${wine}" ${PATCH_EMULATOR_ENVIRONMENT})
  list(TRANSFORM wineEnv REPLACE "^([A-Z_]+)=(.*)$" "\\1='\\2'")
  list(JOIN wineEnv "\n" wineEnv)
  file(WRITE ${CMAKE_BINARY_DIR}/wine.env "${wineEnv}\n")
  # Windows ends lines with CR LF, has no Unix file modes, and holds names
  # as UTF-16.
  set(PATCH_CLI_OPTIONS --eol=crlf --no-unix-permissions --utf16-names)
else()
  set(PATCH_EMULATOR_ENVIRONMENT "")
  set(PATCH_CLI_OPTIONS "")
endif()

# The unit tests, cross-built like the tool.
add_test(NAME unit COMMAND unit_tests)

# The command-line table runs the cross-built tool through the emulator.
include(hosts/host_cli_tests.cmake)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
add_test(NAME cli
  COMMAND ${PATCH_HOST_CLI_TESTS}
          "--tool=${emulator} $<TARGET_FILE:patch>" ${PATCH_CLI_OPTIONS})
# The maker's round trips, refusals and findings, both programs through the
# emulator, on small files.
if(WIN32)
  set(PATCH_MAKER_OPTIONS --eol=crlf)
endif()
add_test(NAME maker
  COMMAND ${PATCH_HOST_MAKER_TESTS}
          "--mkpatch=${emulator} $<TARGET_FILE:mkpatch>" "--patch=${emulator} $<TARGET_FILE:patch>"
          --examples=${PROJECT_SOURCE_DIR}/examples --small ${PATCH_MAKER_OPTIONS})
# Sets applied as one, all three programs through the emulator.
add_test(NAME sets
  COMMAND ${PATCH_HOST_SET_TESTS}
          "--patchset=${emulator} $<TARGET_FILE:patchset>" "--mkpatch=${emulator} $<TARGET_FILE:mkpatch>"
          "--patch=${emulator} $<TARGET_FILE:patch>" --small ${PATCH_MAKER_OPTIONS})
# A program built by the cross compiler, patched and run through the
# emulator: on Windows an MZ executable, elsewhere a static Linux program.
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 runner)
if(WIN32)
  set(programFlags "")
else()
  set(programFlags -static)
endif()
add_test(NAME real_program
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/real_program.sh ${CMAKE_CXX_COMPILER} ${runner}
          $<TARGET_FILE:patch> $<TARGET_FILE:mkpatch> ${programFlags})
set_tests_properties(unit cli maker sets real_program PROPERTIES
  ENVIRONMENT "${PATCH_EMULATOR_ENVIRONMENT}")

if(WIN32)
  # Names in other scripts on a console, which a terminal becomes under Wine.
  add_test(NAME console_names
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/wine_console.sh
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:patch> ${PROJECT_SOURCE_DIR}/examples)
  # Ctrl-C on that console, while the maker runs.
  add_test(NAME console_interrupt
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/wine_interrupt.sh
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:mkpatch>)
  set_tests_properties(console_names console_interrupt PROPERTIES
    ENVIRONMENT "${PATCH_EMULATOR_ENVIRONMENT}" SKIP_RETURN_CODE 77)
endif()
