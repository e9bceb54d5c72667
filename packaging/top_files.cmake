# Run by CPack after the install into its staging folder, before packing:
# the files that only the package has, at its top (the tarball's README; an
# install into PREFIX has no place for it).
foreach(file IN LISTS CPACK_TN_TOP_FILES)
  file(COPY "${file}" DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
