# Installing on Linux (`cmake --install`) and the Debian package (`cpack -G DEB`): the program,
# the user service, and with the window the menu entry and the icon theme's icons; the README.
include(GNUInstallDirs)

set(QS_PACKAGE quillsafe-server)
set(qs_doc ${CMAKE_INSTALL_DATADIR}/doc/${QS_PACKAGE})

install(TARGETS quillsafe-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/quillsafe.service DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/linux/copyright DESTINATION ${qs_doc})

# The package's change log, compressed the way the archive wants it (no name, no time stamp).
set(qs_changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
string(CONCAT qs_changelog_text
       "${QS_PACKAGE} (${QS_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${QS_VERSION}.\n\n"
       " -- quillsafe-server developers <dev@quillsafe.invalid>  Thu, 17 Dec 2026 00:00:00 +0000\n")
# Written only when it changes, so a build after configuring again has nothing to redo.
file(CONFIGURE OUTPUT ${qs_changelog} CONTENT "${qs_changelog_text}" @ONLY)
add_custom_command(OUTPUT ${qs_changelog}.gz
                   COMMAND gzip -9nkf ${qs_changelog}
                   DEPENDS ${qs_changelog})
add_custom_target(qs_changelog ALL DEPENDS ${qs_changelog}.gz)
install(FILES ${qs_changelog}.gz DESTINATION ${qs_doc})

if(QS_SHELL STREQUAL "qt")
  # The menu entry and its icons (src/CMakeLists.txt draws them from the tray icon's picture).
  set(qs_icons ${CMAKE_BINARY_DIR}/packaging/icons)
  install(DIRECTORY ${qs_icons}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/quillsafe.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QS_PACKAGE})
set(CPACK_PACKAGE_VERSION ${QS_VERSION})
set(CPACK_PACKAGE_CONTACT "quillsafe-server developers <dev@quillsafe.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmo LAN transfer: phone backup and PC-to-PC file transfer")
# The summary above is the first line; these follow it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Backs phones up over the local network (from an app or from the phone's\n"
       "browser, incremental, resumable, checked with MD5) and moves files between\n"
       "two PCs that both run it. A web page and a desktop window with a tray icon\n"
       "control it; a systemd user service runs it without a desktop session.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
