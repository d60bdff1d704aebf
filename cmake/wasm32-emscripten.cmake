# Builds the web page: patch and mkpatch as WebAssembly programs that run in
# the page's worker, and the page beside them in build-web/web/, with
# Debian's emscripten (and node-acorn for its optimizer):
#
#   cmake -S . -B build-web --toolchain cmake/wasm32-emscripten.cmake
#   cmake --build build-web
#
# Its tests drive Debian's chromium (see tests/page/web_tests.cmake).
find_program(PATCH_EM_CONFIG em-config)
if(NOT PATCH_EM_CONFIG)
  message(FATAL_ERROR "em-config not found: apt-get install emscripten node-acorn")
endif()
execute_process(COMMAND ${PATCH_EM_CONFIG} EMSCRIPTEN_ROOT
                OUTPUT_VARIABLE PATCH_EMSCRIPTEN_ROOT OUTPUT_STRIP_TRAILING_WHITESPACE)
include(${PATCH_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)

# Debian's emscripten optimizes its JavaScript with Debian's acorn module,
# where the machine's own Node does not look.
if(EXISTS /usr/share/nodejs/acorn)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
endif()
