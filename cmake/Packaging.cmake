# What `cmake --install` and the Debian packages (scripts/package) hold besides
# the programs, desktop file, icon and metainfo, which cli/, sim/, app/ and ui/
# install: the manual pages, the bash completion and the documents; then
# CPack's settings. Bench programs and tests have no install rules.
#
# Two packages from one build, one install component each:
#   rs485-upgrader-cli  (component cli)    rs485-upgrade, rs485-devsim,
#                       rs485-mkfw, their pages, the completion, README,
#                       the station example; libc and libstdc++ only, so a
#                       headless station installs no desktop;
#   rs485-upgrader      (component window) the window, its page, desktop
#                       file, icon and metainfo; Qt, and the cli package of
#                       the same version.
# The window keeps the name of the former single package, so that upgrading
# an installed rs485-upgrader keeps the window and brings the command line
# along through the dependency; the cli package takes the command-line files
# over from that older package (Replaces + Breaks).
include(GNUInstallDirs)

set(RS485_CLI_PACKAGE rs485-upgrader-cli)
set(RS485_WINDOW_PACKAGE rs485-upgrader)
# The packaging's own revision: 2 is the first one with two packages.
set(RS485_PACKAGE_RELEASE 2)
set(RS485_PACKAGE_VERSION ${PROJECT_VERSION}-${RS485_PACKAGE_RELEASE})

# A page for each program that this build makes (no window page without the window).
foreach(page IN LISTS RS485_MANUAL_PAGES)
  get_filename_component(program ${page} NAME)
  string(REGEX REPLACE "\\.1\\.gz$" "" program ${program})
  if(TARGET ${program})
    set(component cli)
    if(program STREQUAL "rs485-upgrader")
      set(component window)
    endif()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endforeach()

install(FILES completion/rs485-upgrade DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT cli)

# A package version with a revision reads as Debian's own packaging, whose
# changelog is changelog.Debian.gz.
set(RS485_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${RS485_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/changelog ${RS485_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
# The installed README is cut from README.md (cmake/package-readme.awk says what stays).
set(RS485_README ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.md)
add_custom_command(OUTPUT ${RS485_README}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND sh -c "awk -f \"$0\" \"$1\" > \"$2\"" ${PROJECT_SOURCE_DIR}/cmake/package-readme.awk
    ${PROJECT_SOURCE_DIR}/README.md ${RS485_README}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/package-readme.awk ${PROJECT_SOURCE_DIR}/README.md
  VERBATIM)
add_custom_target(package_documents ALL DEPENDS ${RS485_CHANGELOG} ${RS485_README})

set(RS485_CLI_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${RS485_CLI_PACKAGE})
install(FILES ${RS485_README} packaging/copyright ${RS485_CHANGELOG} DESTINATION ${RS485_CLI_DOC_DIR}
  COMPONENT cli)
install(FILES packaging/examples/station.sh DESTINATION ${RS485_CLI_DOC_DIR}/examples COMPONENT cli)
if(RS485_BUILD_UI)
  install(FILES packaging/copyright ${RS485_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${RS485_WINDOW_PACKAGE} COMPONENT window)
endif()

# The Debian packages, one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(RS485_BUILD_UI)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_PACKAGE_NAME ${RS485_WINDOW_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RS485_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "RS485 Firmware upgrader <support@example.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${RS485_CLI_PACKAGE})
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_CLI_PACKAGE_REPLACES "${RS485_WINDOW_PACKAGE} (<< ${RS485_PACKAGE_VERSION})")
set(CPACK_DEBIAN_CLI_PACKAGE_BREAKS "${RS485_WINDOW_PACKAGE} (<< ${RS485_PACKAGE_VERSION})")
set(CPACK_COMPONENT_CLI_DESCRIPTION
"firmware upgrade tool for devices on an RS485 bus (command line)
Replaces the firmware of small devices on an RS485 bus reached through a
serial port of the PC. The tool reads the device's type and version, judges
them against a .bin or .bi2 firmware file, puts the device into its upgrade
mode, uploads the code in 64-byte blocks, reads every block back, has the
device flash it, waits for the restart and checks the new version.
.
This package holds the command line for scripts and production lines
(rs485-upgrade, with JSON Lines output) and, to try it all without
hardware, a simulated bus of devices on a pseudo-terminal (rs485-devsim)
and a firmware file maker (rs485-mkfw). It needs no graphical desktop; the
window is in the package rs485-upgrader.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${RS485_WINDOW_PACKAGE})
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "${RS485_CLI_PACKAGE} (= ${RS485_PACKAGE_VERSION})")
# The window's fonts (ui/Fonts.cpp falls back to others without them).
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "fonts-wine, fonts-urw-base35")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
"firmware upgrade tool for devices on an RS485 bus (window)
Replaces the firmware of small devices on an RS485 bus reached through a
serial port of the PC. The tool reads the device's type and version, judges
them against a .bin or .bi2 firmware file, puts the device into its upgrade
mode, uploads the code in 64-byte blocks, reads every block back, has the
device flash it, waits for the restart and checks the new version.
.
This package holds the window (rs485-upgrader, Qt 6). The command line,
the simulated bus and the firmware file maker come with it, from the
package rs485-upgrader-cli.")
include(CPack)
