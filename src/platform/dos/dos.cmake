# PATCH.EXE: the tool's core on its own DOS run-time, laid out by dos.ld as
# a one-segment MZ executable whose header checksum holds.
enable_language(ASM)

set(dosRunTime src/platform/dos)
add_executable(patch src/patch.cpp
  ${dosRunTime}/start.S ${dosRunTime}/run.cpp ${dosRunTime}/int21.cpp ${dosRunTime}/libc.cpp)
target_link_libraries(patch PRIVATE patchcore)
set(dosLinkerScript ${CMAKE_CURRENT_LIST_DIR}/dos.ld)
set_target_properties(patch PROPERTIES
  OUTPUT_NAME PATCH SUFFIX .EXE LINK_DEPENDS ${dosLinkerScript})
target_link_options(patch PRIVATE -T ${dosLinkerScript}
  -Wl,-Map=${CMAKE_BINARY_DIR}/PATCH.map)

# The checksum word is set after linking, by a program built for this
# machine with the same compiler.
set(exeChecksum ${CMAKE_BINARY_DIR}/exe_checksum)
add_custom_command(OUTPUT ${exeChecksum}
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 -Wall -Wextra -Wpedantic
          ${CMAKE_CURRENT_LIST_DIR}/exe_checksum.cpp -o ${exeChecksum}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exe_checksum.cpp
  COMMENT "Building exe_checksum for the build machine")
add_custom_target(host_exe_checksum DEPENDS ${exeChecksum})
add_dependencies(patch host_exe_checksum)
add_custom_command(TARGET patch POST_BUILD
  COMMAND ${exeChecksum} $<TARGET_FILE:patch>)

include(${PROJECT_SOURCE_DIR}/cmake/packaging.cmake)

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests)
endif()
