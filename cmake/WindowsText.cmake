# Writes a text file of the Windows zip with CRLF line ends: Notepad before
# Windows 10 1809, still found on bench and line PCs, shows a file of bare
# LFs as one long line; CRLF reads right in every editor there.
#   cmake -DOUTPUT=FILE -DINPUTS="A;B" -P cmake/WindowsText.cmake
#       the inputs one after the other
#   cmake -DOUTPUT=FILE -DINPUTS=PAGE -DGROFF=groff -P cmake/WindowsText.cmake
#       the manual page PAGE rendered as plain ASCII text, 78 columns
if(NOT OUTPUT OR NOT INPUTS)
  message(FATAL_ERROR "WindowsText.cmake needs OUTPUT and INPUTS")
endif()

set(text "")
if(GROFF)
  # An option's name must stay whole on its line, for the reader and for a
  # search: no break after a hyphen, no hyphenation.
  file(READ ${INPUTS} page)
  file(WRITE ${OUTPUT}.roff ".cflags 0 -\n${page}")
  execute_process(COMMAND ${GROFF} -t -man -Tascii -P-cbou -rLL=78n -rHY=0 ${OUTPUT}.roff
    OUTPUT_VARIABLE text
    ERROR_VARIABLE warnings
    RESULT_VARIABLE status)
  file(REMOVE ${OUTPUT}.roff)
  if(NOT status EQUAL 0 OR warnings)
    message(FATAL_ERROR "groff could not render ${INPUTS} (${status}): ${warnings}")
  endif()
else()
  foreach(input IN LISTS INPUTS)
    file(READ ${input} part)
    string(APPEND text "${part}")
  endforeach()
endif()

string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
