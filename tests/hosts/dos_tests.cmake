# Tests of PATCH.EXE: its own header checksum, the shipped example patched
# and run inside one DOS session, Ctrl-C at chosen calls, and the
# command-line table with every run inside DOSBox (tests/hosts/dos_tool.sh), CR LF
# line ends, and the rows DOS cannot express skipped.
add_test(NAME exe_checksum
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/checksum_holds.sh $<TARGET_FILE:patch>)
add_test(NAME mkpatch_exe_checksum
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/checksum_holds.sh $<TARGET_FILE:mkpatch>)
add_test(NAME patchset_exe_checksum
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/checksum_holds.sh $<TARGET_FILE:patchset>)
add_example_test(dos_example hosts/dos_example.sh)
# Ctrl-C raised inside DOS at the search and at each of the two writes, and
# the commit's place among the tool's file calls.
add_example_test(dos_break hosts/dos_break.sh)

if(NOT PATCH_DOSBOX)
  message(WARNING "no dosbox (apt-get install dosbox): command-line table not added")
  return()
endif()
include(hosts/host_cli_tests.cmake)
add_test(NAME cli
  COMMAND ${PATCH_HOST_CLI_TESTS}
          "--tool=bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/dos_tool.sh $<TARGET_FILE:patch>"
          --eol=crlf --dos)

# The maker's round trips and refusals, MKPATCH.EXE and PATCH.EXE each run
# inside DOSBox, on small files; this build has no --check.
add_test(NAME maker
  COMMAND ${PATCH_HOST_MAKER_TESTS}
          "--mkpatch=bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/dos_tool.sh $<TARGET_FILE:mkpatch>"
          "--patch=bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/dos_tool.sh $<TARGET_FILE:patch>"
          --examples=${PROJECT_SOURCE_DIR}/examples --eol=crlf --dos --small --no-check)

# Sets applied as one, PATCHSET.EXE beside PATCH.EXE file by file, on small
# files, each run inside DOSBox.
add_test(NAME sets
  COMMAND ${PATCH_HOST_SET_TESTS}
          "--patchset=bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/dos_tool.sh $<TARGET_FILE:patchset>"
          "--mkpatch=bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/dos_tool.sh $<TARGET_FILE:mkpatch>"
          "--patch=bash ${CMAKE_CURRENT_SOURCE_DIR}/hosts/dos_tool.sh $<TARGET_FILE:patch>"
          --eol=crlf --dos --small)
