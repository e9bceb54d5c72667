# A delay-load import library for a built DLL: the functions it exports by
# name (as objdump lists them) in a .def file, and dlltool's delay library
# from it. Run in the folder OUT is to be written to, OUT a bare file name:
# dlltool names the library's symbols after it.
#
#   cmake -DOBJDUMP=... -DDLLTOOL=... -DDLL=path/tn_sl.dll -DOUT=libdelay_tn_sl.a -P delay_import.cmake
foreach(variable OBJDUMP DLLTOOL DLL OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "delay_import.cmake: ${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()
# The export name table: "[Ordinal/Name Pointer] Table" then "\t[   0] name" lines.
string(FIND "${headers}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${DLL} exports nothing by name")
endif()
string(SUBSTRING "${headers}" ${start} -1 table)
string(FIND "${table}" "\n\n" end)  # the table ends at a blank line
string(SUBSTRING "${table}" 0 ${end} table)
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" entries "${table}")
get_filename_component(dll_name "${DLL}" NAME)
set(def "LIBRARY ${dll_name}\nEXPORTS\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\] " "" name "${entry}")
  string(APPEND def "  ${name}\n")
endforeach()
file(WRITE "${OUT}.def" "${def}")
execute_process(COMMAND "${DLLTOOL}" --input-def "${OUT}.def" --output-delaylib "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool --output-delaylib ${OUT} failed")
endif()
