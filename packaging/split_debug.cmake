# Run by CPack after the install into its staging folder, before packing.
# The shipped module keeps only what it needs to run, and its debug
# information goes into NAME.debug beside it, found by debuggers through the
# module's .gnu_debuglink. The other binaries (tnmap, the reference host's
# libraries) lose their debug information.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

function(objcopy_in folder)
  execute_process(COMMAND "${CPACK_TN_OBJCOPY}" ${ARGN} WORKING_DIRECTORY "${folder}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${ARGN} failed in ${folder}")
  endif()
endfunction()

foreach(file IN LISTS staged)
  string(REPLACE "\\" "/" file "${file}")
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  set(module FALSE)
  foreach(shipped IN LISTS CPACK_TN_STRIPPED)
    if(file MATCHES "/${shipped}$")
      set(module TRUE)
    endif()
  endforeach()
  if(module)
    objcopy_in("${folder}" --only-keep-debug "${name}" "${name}.debug")
    objcopy_in("${folder}" --strip-debug --strip-unneeded "${name}")
    objcopy_in("${folder}" "--add-gnu-debuglink=${name}.debug" "${name}")
    message(STATUS "stripped ${name}; its debug information is ${name}.debug")
  elseif(name MATCHES "\\.(so|dll|exe)$" OR folder MATCHES "/bin$")
    objcopy_in("${folder}" --strip-debug --strip-unneeded "${name}")
  endif()
endforeach()
