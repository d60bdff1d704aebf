# What `cmake --install` puts where, and the release package that the
# `package` target makes from it (CPack):
# - Linux and other Unix: a .tar.gz with bin/patch, bin/mkpatch and bin/patchset, and the
#   README and the licence under share/doc/patch;
# - Windows: a .zip with patch.exe, mkpatch.exe, patchset.exe, README.txt and LICENSE.txt
#   (CR LF);
# - DOS: a .zip laid out as FreeDOS packages are, every name 8.3: the
#   package's metadata in APPINFO/PATCH.LSM, BIN/PATCH.EXE, MKPATCH.EXE and PATCHSET.EXE, and
#   DOC/PATCH/README.TXT and LICENSE.TXT (CR LF).
set(PATCH_RELEASE_DATE 2026-12-23)

# A text file with DOS and Windows line ends, made at configure time.
function(patch_crlf_copy from to)
  configure_file(${from} ${to} @ONLY NEWLINE_STYLE CRLF)
endfunction()

set(packageDir ${CMAKE_BINARY_DIR}/package-files)
if(PATCH_DOS)
  patch_crlf_copy(${PROJECT_SOURCE_DIR}/cmake/PATCH.LSM.in ${packageDir}/PATCH.LSM)
  patch_crlf_copy(${PROJECT_SOURCE_DIR}/README.md ${packageDir}/README.TXT)
  patch_crlf_copy(${PROJECT_SOURCE_DIR}/LICENSE ${packageDir}/LICENSE.TXT)
  install(TARGETS patch mkpatch patchset RUNTIME DESTINATION BIN)
  install(FILES ${packageDir}/PATCH.LSM DESTINATION APPINFO)
  install(FILES ${packageDir}/README.TXT ${packageDir}/LICENSE.TXT DESTINATION DOC/PATCH)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME patch-${PROJECT_VERSION}-dos)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(WIN32)
  patch_crlf_copy(${PROJECT_SOURCE_DIR}/README.md ${packageDir}/README.txt)
  patch_crlf_copy(${PROJECT_SOURCE_DIR}/LICENSE ${packageDir}/LICENSE.txt)
  install(TARGETS patch mkpatch patchset RUNTIME DESTINATION .)
  install(FILES ${packageDir}/README.txt ${packageDir}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME patch-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS patch mkpatch patchset RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER ${CMAKE_SYSTEM_NAME} system)
  set(CPACK_PACKAGE_FILE_NAME patch-${PROJECT_VERSION}-${system}-${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_PACKAGE_VENDOR "the patch authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Applies one binary patch to one existing file and keeps its checksum word")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
