# The release packages, made by CPack from the install rules (scripts/release.sh
# drives it): tn_map-VERSION-linux-x86_64.tar.gz from the Linux build,
# tn_map-VERSION-win64.zip from the Windows build. Before packing, the shipped
# module is stripped and its debug information put in a file beside it,
# linked by .gnu_debuglink (packaging/split_debug.cmake).
set(CPACK_PACKAGE_NAME tn_map)
set(CPACK_PACKAGE_VENDOR "tn_map")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Container and Map objects for the matrix script host, and their value files")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(TN_PACKAGE_STRIPPED tn_map.dll)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-x86_64)
  set(TN_PACKAGE_STRIPPED lib/libtn_map.so)
endif()
set(CPACK_PACKAGE_FILE_NAME "tn_map-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/split_debug.cmake)
# Read by split_debug.cmake (CPack hands CPACK_* variables to its scripts).
set(CPACK_TN_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_TN_STRIPPED ${TN_PACKAGE_STRIPPED})
include(CPack)
