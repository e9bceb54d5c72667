# tnmap's manual page as plain text, for the Windows package (which has no
# man): cmake -DGROFF=... -DPAGE=tnmap.1 -DOUT=tnmap.txt -P man_text.cmake.
# UTF-8 with CRLF line ends (for Notepad), no hyphenation, no bold or
# underline by overstriking.
execute_process(COMMAND "${GROFF}" -man -Tutf8 -rHY=0 -P-cbou "${PAGE}"
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not make ${OUT} from ${PAGE} (${status}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
