# Installation in the standard layout and the Debian package (scripts/package.sh).
include(GNUInstallDirs)

# Relative to the prefix, so that /usr/local installs land where systemd also looks.
set(FERRODISK_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING "systemd user units, relative to the prefix")
set(FERRODISK_HELP_DIR "${CMAKE_INSTALL_DATADIR}/ferrodisk/help")

install(TARGETS ferrodisk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/help/ DESTINATION ${FERRODISK_HELP_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/ferrodisk.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/ferrodisk.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/data/ferrodisk.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ferrodisk)

# The unit names the installed program by its full path, so it is written at install time,
# when the prefix (--prefix, or the package's /usr) is known; straight into the destination, so
# that installs to several prefixes at once do not share one intermediate file.
install(CODE "
  set(FERRODISK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(_unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FERRODISK_SYSTEMD_USER_UNIT_DIR}\")
  message(STATUS \"Installing: \${_unit_dir}/ferrodisk@.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/data/ferrodisk@.service.in\"
                 \"\${_unit_dir}/ferrodisk@.service\" @ONLY)")

# Manual pages are installed compressed, as Debian keeps them.
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  # The shell redirection below does not create the folder, and nothing else may have yet.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/data)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/data/ferrodisk.1.gz
                     COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/data/ferrodisk.1 > ${PROJECT_BINARY_DIR}/data/ferrodisk.1.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/data/ferrodisk.1 VERBATIM)
  add_custom_target(ferrodisk_man ALL DEPENDS ${PROJECT_BINARY_DIR}/data/ferrodisk.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/data/ferrodisk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/data/ferrodisk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The Debian package: its dependencies are the packages of the libraries the program links to
# (found by dpkg-shlibdeps), plus fuse3 for the mount helper it runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrodisk)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
set(CPACK_PACKAGE_VENDOR "Ferrodisk")
set(CPACK_PACKAGE_CONTACT "Ferrodisk maintainers <ferrodisk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "map a folder on an SFTP server as a local drive")
set(CPACK_PACKAGE_DESCRIPTION
    "Ferrodisk connects to an SSH server and mounts a folder of it as a local folder with FUSE, \
with a Qt window and tray icon, a command line, profiles, reconnection, proxies and port \
knocking, and a systemd user service that keeps a profile mounted.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client")
include(CPack)
