# Run by CPack after it packed: the package packed again from the staged
# files, so that the same files give the same archive, byte for byte.
# CPack's own archive takes the entries in the order the file system lists
# them, and a tarball's entries name their owner. Here:
#
#   - the entries are in sorted order, under the package's top folder;
#   - every entry's time is SOURCE_DATE_EPOCH when it is set (scripts/release.sh
#     sets it to the last commit's time), else the file's own;
#   - tar entries belong to 0/0 with no owner or group names; zip entries
#     carry no owner (zip -X) and their times in UTC; gzip stores no name or time.
#
# It needs GNU tar and gzip for a tarball, zip for a zip.
set(top "${CPACK_TEMPORARY_DIRECTORY}")
get_filename_component(parent "${top}" DIRECTORY)
get_filename_component(name "${top}" NAME)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${parent}" RESULT_VARIABLE rc ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "repack: ${ARGN} failed: ${error}")
  endif()
endfunction()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "repack: SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not a number of seconds")
  endif()
  run(find "${name}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +)
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE "${package}")
  if(package MATCHES "\\.tar\\.gz$")
    execute_process(COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner -cf - "${name}"
                    COMMAND gzip -9 -n
                    WORKING_DIRECTORY "${parent}" OUTPUT_FILE "${package}" RESULTS_VARIABLE rcs ERROR_VARIABLE error)
    if(NOT rcs STREQUAL "0;0")
      message(FATAL_ERROR "repack: tar | gzip of ${name} failed: ${error}")
    endif()
  elseif(package MATCHES "\\.zip$")
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${parent}" "${top}/*")
    list(APPEND entries "${name}")
    list(SORT entries COMPARE STRING)
    list(JOIN entries "\n" listing)
    file(WRITE "${parent}/${name}.entries" "${listing}\n")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC zip -X -9 -q -@ "${package}"
                    WORKING_DIRECTORY "${parent}" INPUT_FILE "${parent}/${name}.entries" RESULT_VARIABLE rc
                    ERROR_VARIABLE error)
    file(REMOVE "${parent}/${name}.entries")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "repack: zip of ${name} failed (is zip installed? scripts/setup.sh release): ${error}")
    endif()
  else()
    message(FATAL_ERROR "repack: ${package} is neither a .tar.gz nor a .zip")
  endif()
  message(STATUS "repacked ${package}")
endforeach()
