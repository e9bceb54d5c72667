# Run by CPack after the install into its staging folder, before packing.
# The shipped module keeps only what it needs to run, and its debug
# information goes into NAME.debug beside it, found by debuggers through the
# module's .gnu_debuglink. The other binaries (tnmap, the reference host's
# libraries) lose their debug information. Windows binaries lose their COFF
# symbol table as well (what a PE file runs by is its import and export
# tables); ELF ones keep the dynamic symbols they link by. Binaries end up
# with mode 755, the debug files with 644, whatever objcopy left.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

# objcopy writes a PE file's time stamp anew: the time of day, or
# SOURCE_DATE_EPOCH when it is set. 0 is what the link wrote (none).
function(objcopy_in folder)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0 "${CPACK_TN_OBJCOPY}" ${ARGN}
                  WORKING_DIRECTORY "${folder}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${ARGN} failed in ${folder}")
  endif()
endfunction()

foreach(file IN LISTS staged)
  string(REPLACE "\\" "/" file "${file}")
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  if(name MATCHES "\\.(dll|exe)$")
    set(strip --strip-all)
  else()
    set(strip --strip-debug --strip-unneeded)
  endif()
  set(module FALSE)
  foreach(shipped IN LISTS CPACK_TN_STRIPPED)
    if(file MATCHES "/${shipped}$")
      set(module TRUE)
    endif()
  endforeach()
  if(module)
    objcopy_in("${folder}" --only-keep-debug "${name}" "${name}.debug")
    objcopy_in("${folder}" ${strip} "${name}")
    objcopy_in("${folder}" "--add-gnu-debuglink=${name}.debug" "${name}")
    file(CHMOD "${file}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "stripped ${name}; its debug information is ${name}.debug")
  elseif(name MATCHES "\\.(so|dll|exe)$" OR folder MATCHES "/bin$")
    objcopy_in("${folder}" ${strip} "${name}")
  else()
    continue()
  endif()
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                   WORLD_EXECUTE)
endforeach()
