# The Windows zip (scripts/test-windows builds and checks it):
#   cpack -G ZIP      in the cross build folder, after building rs485-upgrade,
#                     rs485-upgrader and windows_documents (or the package target)
# writes rs485-upgrade-<version>-win64.zip with one folder of that name:
#   rs485-upgrade.exe    stripped, linked statically: nothing else to install
#   rs485-upgrader.exe   the window, the same way
#   rs485-upgrade.txt    the manual, rendered from man/rs485-upgrade.1.scd
#   README.txt           packaging/windows/README.txt: what differs on Windows
#   COPYRIGHT.txt        packaging/copyright and the notices of the runtime
#                        linked into the exe (packaging/windows/copyright-runtime)
# The text files have CRLF line ends (cmake/WindowsText.cmake says why).
# Everything is the install component "windows"; the zip holds that alone.
set(RS485_WINDOWS_NAME rs485-upgrade-${PROJECT_VERSION}-win64)

# The manual is the Linux page of the same source; scdoc and groff run on the
# build machine (the toolchain file finds programs there).
if(NOT TARGET manuals)
  add_subdirectory(man)
endif()
find_program(GROFF groff)
if(NOT GROFF OR NOT TARGET manuals)
  message(FATAL_ERROR "The Windows zip needs scdoc and groff to render its manual: run scripts/setup --deps")
endif()

set(RS485_WINDOWS_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging/windows)
set(RS485_WINDOWS_TEXT ${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake)
set(manual_page ${CMAKE_CURRENT_BINARY_DIR}/man/rs485-upgrade.1)
set(manual_text ${RS485_WINDOWS_DIR}/rs485-upgrade.txt)
set(readme_text ${RS485_WINDOWS_DIR}/README.txt)
set(copyright_text ${RS485_WINDOWS_DIR}/COPYRIGHT.txt)
set(copyright_sources ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${PROJECT_SOURCE_DIR}/packaging/windows/copyright-runtime)

add_custom_command(OUTPUT ${manual_text}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${manual_text} -DINPUTS=${manual_page} -DGROFF=${GROFF}
    -P ${RS485_WINDOWS_TEXT}
  DEPENDS ${manual_page} ${RS485_WINDOWS_TEXT}
  COMMENT "Manual rs485-upgrade(1) as text"
  VERBATIM)
add_custom_command(OUTPUT ${readme_text}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${readme_text} -DINPUTS=${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
    -P ${RS485_WINDOWS_TEXT}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${RS485_WINDOWS_TEXT}
  VERBATIM)
add_custom_command(OUTPUT ${copyright_text}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${copyright_text} "-DINPUTS=${copyright_sources}" -P ${RS485_WINDOWS_TEXT}
  DEPENDS ${copyright_sources} ${RS485_WINDOWS_TEXT}
  VERBATIM)
add_custom_target(windows_documents ALL DEPENDS ${manual_text} ${readme_text} ${copyright_text})
add_dependencies(windows_documents manuals)

install(TARGETS rs485-upgrade rs485-upgrader RUNTIME DESTINATION . COMPONENT windows)
install(FILES ${manual_text} ${readme_text} ${copyright_text} DESTINATION . COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME rs485-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${RS485_WINDOWS_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The component "windows" alone: the command line's own install rule puts
# the exe under bin/ as on Linux.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};windows;/")
set(CPACK_STRIP_FILES ON)
include(CPack)
