# PATCH.EXE, MKPATCH.EXE and PATCHSET.EXE: each the tool's core on its own DOS run-time,
# laid out by dos.ld as a one-segment MZ executable whose header checksum
# holds. The maker's search blocks, comparison and number of versions are
# smaller than the applier's (limits.hpp), so a core of its own is built for
# it; its streams read the versions at given positions, past their buffers.
enable_language(ASM)

# Each program's core, from the lists of sources, told what DOS allows: one
# 64 KiB segment for the whole program, so every size of limits.hpp is
# smaller for both; the maker's core searches only for its own patterns,
# and has neither the checker nor the progress line.
add_library(patchcore STATIC ${PATCH_APPLIER_SOURCES})
add_library(makercore STATIC ${PATCH_APPLIER_SOURCES} ${PATCH_MAKER_SOURCES}
            src/sets/set_names.cpp)
# The set applier: the applier's core, the sets', and the messages it
# shares with the maker.
add_library(setcore STATIC ${PATCH_APPLIER_SOURCES} ${PATCH_SET_SOURCES} src/cli/messages.cpp)
foreach(core patchcore makercore setcore)
  target_include_directories(${core} PUBLIC src)
  target_link_libraries(${core} PUBLIC patch_warnings)
  target_compile_definitions(${core} PUBLIC PATCH_ONE_SEGMENT)
endforeach()
target_compile_definitions(makercore PUBLIC PATCH_OWN_PATTERNS_ONLY)
# The maker's core in the smallest code there is, except the search, whose
# 64-bit shifts would need the arithmetic helpers that -Oz calls; the
# run-time keeps -Os, as does the applier, which -Oz makes larger.
target_compile_options(makercore PRIVATE -Oz)
set_source_files_properties(src/apply/scan.cpp src/apply/target.cpp PROPERTIES COMPILE_OPTIONS -Os)
# The maker's rooms are files of their own; optimized at link time, as one,
# their code is as small as it would be in one file.
target_compile_options(makercore PRIVATE -flto)

set(dosRunTime src/platform/dos)
set(dosLinkerScript ${CMAKE_CURRENT_LIST_DIR}/dos.ld)
set(dosRunTimeSources
  ${dosRunTime}/start.S ${dosRunTime}/run.cpp ${dosRunTime}/int21.cpp ${dosRunTime}/libc.cpp)
function(add_dos_program target name core)
  add_executable(${target} ${ARGN} ${dosRunTimeSources})
  target_link_libraries(${target} PRIVATE ${core})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} SUFFIX .EXE LINK_DEPENDS ${dosLinkerScript})
  # The one segment is code, data and stack at once, and has no notes.
  target_link_options(${target} PRIVATE -T ${dosLinkerScript} -Wl,--gc-sections
    -Wl,--no-warn-rwx-segments -Wl,--build-id=none -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}>)
endfunction()
add_dos_program(patch PATCH patchcore src/cli/patch_main.cpp src/cli/patch.cpp)
add_dos_program(mkpatch MKPATCH makercore src/cli/mkpatch_main.cpp src/cli/mkpatch.cpp)
add_dos_program(patchset PATCHSET setcore src/cli/patchset_main.cpp src/cli/patchset.cpp)
# The set applier's segment holds the set as well, in place of the maker's
# deep calls: a smaller search block, and 4.5 KiB of stack, of which its
# deepest calls (a member read, the search, the write stage, each under
# the run's own frame) take about 3 KiB by the compiler's count.
target_compile_definitions(setcore PUBLIC PATCH_SET_APPLIER)
# Its code in the smallest there is, but for the search's (above), and not
# optimized across files, which would carry the search's 64-bit shifts
# into code made small.
target_compile_options(setcore PRIVATE -Oz)
set_source_files_properties(src/cli/patchset.cpp src/cli/patchset_main.cpp PROPERTIES
                            COMPILE_OPTIONS -Oz)
target_link_options(patchset PRIVATE -Wl,--defsym=kSmallStack=0x1200)
# Standard output and error, the target, and one patch file at a time.
target_compile_definitions(patchset PRIVATE PATCH_DOS_STREAMS=4 PATCH_DOS_STREAM_BUFFER=32)
# The maker's own code in the smallest there is too.
target_compile_options(mkpatch PRIVATE -Oz -flto)
target_link_options(mkpatch PRIVATE -flto -Oz)
# Standard output and error, three pairs of versions, and a patch file
# written and read back.
target_compile_definitions(mkpatch PRIVATE PATCH_DOS_STREAMS=10 PATCH_DOS_STREAM_BUFFER=32)

# The checksum word is set after linking, by a program built for this
# machine with the same compiler.
set(exeChecksum ${CMAKE_BINARY_DIR}/exe_checksum)
add_custom_command(OUTPUT ${exeChecksum}
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 -Wall -Wextra -Wpedantic
          ${CMAKE_CURRENT_LIST_DIR}/exe_checksum.cpp -o ${exeChecksum}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exe_checksum.cpp
  COMMENT "Building exe_checksum for the build machine")
add_custom_target(host_exe_checksum DEPENDS ${exeChecksum})
foreach(program patch mkpatch patchset)
  add_dependencies(${program} host_exe_checksum)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${exeChecksum} $<TARGET_FILE:${program}>)
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/packaging.cmake)

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests)
endif()
