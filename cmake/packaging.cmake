# The release packages, made by CPack from the install rules (scripts/release.sh
# drives it): tn_map-VERSION-linux-x86_64.tar.gz from the Linux build,
# tn_map-VERSION-win64.zip from the Windows build. Before packing, the shipped
# module is stripped and its debug information put in a file beside it,
# linked by .gnu_debuglink, and the other binaries are stripped
# (packaging/split_debug.cmake); the tarball gets its top-level README
# (packaging/top_files.cmake: the zip's README.txt is an install rule, as the
# zip's layout is the install's). After packing, the archive is packed again
# in sorted order with fixed times and no owners (packaging/repack.cmake), so
# the same files give the same bytes.
set(CPACK_PACKAGE_NAME tn_map)
set(CPACK_PACKAGE_VENDOR "tn_map")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Container and Map objects for the matrix script host, and their value files")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(TN_PACKAGE_STRIPPED tn_map.dll)
  set(TN_PACKAGE_TOP_FILES)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-x86_64)
  set(TN_PACKAGE_STRIPPED lib/libtn_map.so)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/README-linux.txt ${CMAKE_BINARY_DIR}/packaging/README @ONLY)
  set(TN_PACKAGE_TOP_FILES ${CMAKE_BINARY_DIR}/packaging/README)
endif()
set(CPACK_PACKAGE_FILE_NAME "tn_map-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/split_debug.cmake ${CMAKE_SOURCE_DIR}/packaging/top_files.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/repack.cmake)
# Read by the scripts above (CPack hands CPACK_* variables to its scripts).
set(CPACK_TN_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_TN_STRIPPED ${TN_PACKAGE_STRIPPED})
set(CPACK_TN_TOP_FILES ${TN_PACKAGE_TOP_FILES})
include(CPack)
