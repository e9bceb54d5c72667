# Run by CPack after the install into its staging folder, before packing:
# the shipped module keeps only what it needs to run, and its debug
# information goes into NAME.debug beside it, found by debuggers through the
# module's .gnu_debuglink.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  string(REPLACE "\\" "/" file "${file}")
  foreach(shipped IN LISTS CPACK_TN_STRIPPED)
    if(file MATCHES "/${shipped}$")
      get_filename_component(folder "${file}" DIRECTORY)
      get_filename_component(name "${file}" NAME)
      foreach(step "--only-keep-debug;${name};${name}.debug" "--strip-debug;--strip-unneeded;${name}"
                   "--add-gnu-debuglink=${name}.debug;${name}")
        execute_process(COMMAND "${CPACK_TN_OBJCOPY}" ${step} WORKING_DIRECTORY "${folder}" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "objcopy ${step} failed on ${file}")
        endif()
      endforeach()
      message(STATUS "stripped ${name}; its debug information is ${name}.debug")
    endif()
  endforeach()
endforeach()
