# What `make install` lays out under the prefix, `make uninstall` takes away again and
# `make package` puts into the Debian package: the executable, its desktop entry, its
# AppStream file and its icons in the hicolor sizes. Nothing else: the program makes its
# own data, cache and autostart entry in the user's home when it runs.
include(GNUInstallDirs)

set(TARNU_PACKAGE_MAINTAINER "Tarnu developers <developers@tarnu.app>" CACHE STRING
  "The Maintainer field of the Debian package")

set(linux_dir ${CMAKE_CURRENT_LIST_DIR})
set(icons_dir ${PROJECT_SOURCE_DIR}/app-config/icons)
set(app_id org.tarnu.app)
configure_file(${linux_dir}/${app_id}.metainfo.xml.in ${CMAKE_BINARY_DIR}/${app_id}.metainfo.xml
  @ONLY)

# Every installed file as "folder under the prefix|name", in one list, so that the
# uninstall script removes exactly what was installed.
set(installed_files "${CMAKE_INSTALL_BINDIR}|tarnu")
install(TARGETS tarnu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${linux_dir}/${app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
list(APPEND installed_files "${CMAKE_INSTALL_DATADIR}/applications|${app_id}.desktop")
install(FILES ${CMAKE_BINARY_DIR}/${app_id}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
list(APPEND installed_files "${CMAKE_INSTALL_DATADIR}/metainfo|${app_id}.metainfo.xml")

# The hicolor theme keeps one folder per size; the 128 x 128 icon at twice the scale is
# the 256 x 256 one. The macOS and Windows icon files have no place on Linux.
foreach(icon "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" icon ${icon})
  list(GET icon 0 icon_file)
  list(GET icon 1 icon_size)
  set(icon_folder ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_size}/apps)
  install(FILES ${icons_dir}/${icon_file} DESTINATION ${icon_folder} RENAME ${app_id}.png)
  list(APPEND installed_files "${icon_folder}|${app_id}.png")
endforeach()

# `make uninstall PREFIX=... DESTDIR=...` runs this script with the same two values as the
# installation.
configure_file(${linux_dir}/uninstall.cmake.in ${CMAKE_BINARY_DIR}/uninstall.cmake @ONLY)

# The Debian package: the same files under /usr. Its dependencies are read off the shared
# libraries the executable loads, plus the programs it starts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARNU_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tarnu.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens a folder for the user; the About page's heart is an emoji.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keep your folders in order with your own rules")
# The long description as Debian wants it: lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Tarnu runs in the background as a tray application and keeps the folders you"
  "pick in order, your Downloads folder to begin with. Each new file is matched"
  "against your rules and, once it has stopped changing, moved, renamed or sent"
  "to the trash. Nothing is ever overwritten, and every action is logged with a"
  "SHA-256 fingerprint and can be undone.")
include(CPack)
