# PATCH.EXE and MKPATCH.EXE: each the tool's core on its own DOS run-time,
# laid out by dos.ld as a one-segment MZ executable whose header checksum
# holds. The maker's search blocks, comparison and number of versions are
# smaller than the applier's, so a core of its own is built for it; its
# streams read the versions at given positions, past their buffers.
enable_language(ASM)

# What each program's segment holds besides its code and stack; the search
# without its literal runs, which would not fit beside them.
target_compile_definitions(patchcore PUBLIC PATCH_SEARCH_BLOCK_BYTES=16384 PATCH_SMALL_SEARCH)
get_target_property(coreSources patchcore SOURCES)
list(REMOVE_ITEM coreSources src/checker.cpp)
add_library(makercore STATIC ${coreSources})
target_include_directories(makercore PUBLIC src)
target_compile_definitions(makercore PUBLIC
  PATCH_SEARCH_BLOCK_BYTES=512 PATCH_SMALL_SEARCH PATCH_MAKER_COMPARE_BYTES=128
  PATCH_MAKER_MOST_VERSIONS=3 PATCH_MAKER_MOST_PATCHES=32
  # It searches for its own patterns only, of at most 64 bytes, one word of
  # the search's state; code, data and stack fill the segment without the
  # checker of other patch files.
  PATCH_LONGEST_PATTERN=64 PATCH_MAKER_NO_CHECK)
# The maker's core in the smallest code there is, except the search, whose
# 64-bit shifts would need the arithmetic helpers that -Oz calls; the
# run-time keeps -Os, as does the applier, which -Oz makes larger.
target_compile_options(makercore PRIVATE -Oz)
set_source_files_properties(src/scan.cpp PROPERTIES COMPILE_OPTIONS -Os)

set(dosRunTime src/platform/dos)
set(dosLinkerScript ${CMAKE_CURRENT_LIST_DIR}/dos.ld)
set(dosRunTimeSources
  ${dosRunTime}/start.S ${dosRunTime}/run.cpp ${dosRunTime}/int21.cpp ${dosRunTime}/libc.cpp)
function(add_dos_program target name main core)
  add_executable(${target} ${main} ${dosRunTimeSources})
  target_link_libraries(${target} PRIVATE ${core})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} SUFFIX .EXE LINK_DEPENDS ${dosLinkerScript})
  # The one segment is code, data and stack at once, and has no notes.
  target_link_options(${target} PRIVATE -T ${dosLinkerScript} -Wl,--gc-sections
    -Wl,--no-warn-rwx-segments -Wl,--build-id=none -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}>)
endfunction()
add_dos_program(patch PATCH src/patch.cpp patchcore)
add_dos_program(mkpatch MKPATCH src/mkpatch.cpp makercore)
# The maker's own code in the smallest there is too.
target_compile_options(mkpatch PRIVATE -Oz)
# Standard output and error, three pairs of versions, and a patch file
# written and read back.
target_compile_definitions(mkpatch PRIVATE PATCH_DOS_STREAMS=10 PATCH_DOS_STREAM_BUFFER=32
  PATCH_MAKER_NO_PROGRESS PATCH_MAKER_NAME_BYTES=160)

# The checksum word is set after linking, by a program built for this
# machine with the same compiler.
set(exeChecksum ${CMAKE_BINARY_DIR}/exe_checksum)
add_custom_command(OUTPUT ${exeChecksum}
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 -Wall -Wextra -Wpedantic
          ${CMAKE_CURRENT_LIST_DIR}/exe_checksum.cpp -o ${exeChecksum}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exe_checksum.cpp
  COMMENT "Building exe_checksum for the build machine")
add_custom_target(host_exe_checksum DEPENDS ${exeChecksum})
foreach(program patch mkpatch)
  add_dependencies(${program} host_exe_checksum)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${exeChecksum} $<TARGET_FILE:${program}>)
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/packaging.cmake)

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests)
endif()
