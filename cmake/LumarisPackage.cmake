# The Debian package "lumaris" (`make package`, scripts/make-package.sh):
# the program and the helper where the helper expects them, the helper's
# systemd unit, the desktop entry with its icons, the manual pages, and the
# maintainer scripts of packaging/debian. The dependencies are worked out
# when the package is made (cmake/LumarisPackageDepends.cmake): dpkg-shlibdeps
# for the libraries, and the owning package of every QML module the screens
# import, of every image format plugin their pictures need, and of every
# file the programs run or read by its path.

include(GNUInstallDirs)

set(LUMARIS_PACKAGE_PREFIX "/usr")
set(LUMARIS_PACKAGE_VERSION "${PROJECT_VERSION}")

# The folder of an installed program, below the package's prefix.
function(lumaris_installed_folder program out)
  cmake_path(GET program PARENT_PATH folder)
  cmake_path(IS_PREFIX LUMARIS_PACKAGE_PREFIX "${folder}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "${program} is not below ${LUMARIS_PACKAGE_PREFIX}: the package cannot put it there")
  endif()
  file(RELATIVE_PATH relative "${LUMARIS_PACKAGE_PREFIX}" "${folder}")
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# The helper serves the program at LUMARIS_APP_PROGRAM, and the app trusts
# the helper at LUMARIS_HELPER_PROGRAM: both are installed just there.
lumaris_installed_folder("${LUMARIS_APP_PROGRAM}" LUMARIS_APP_INSTALL_DIR)
lumaris_installed_folder("${LUMARIS_HELPER_PROGRAM}" LUMARIS_HELPER_INSTALL_DIR)

# Files made for the package in the build folder: the helper's unit, the
# gzipped manual pages and changelog (gzip -n: no name or time inside).
set(LUMARIS_PACKAGE_FILES "${CMAKE_BINARY_DIR}/package-files")

function(lumaris_gzipped source name)
  set(plain "${LUMARIS_PACKAGE_FILES}/${name}")
  configure_file("${source}" "${plain}" @ONLY)
  add_custom_command(OUTPUT "${plain}.gz"
    COMMAND gzip -9 -n -c "${plain}" > "${plain}.gz"
    DEPENDS "${plain}" "${source}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY LUMARIS_PACKAGE_OUTPUTS "${plain}.gz")
endfunction()

function(lumaris_add_package)
  if(LUMARIS_FUZZ OR NOT TARGET lumaris OR NOT TARGET lumaris-helper OR NOT TARGET helper_unit_file)
    return()
  endif()
  set(packaging "${CMAKE_SOURCE_DIR}/packaging")
  set(unit "${LUMARIS_PACKAGE_FILES}/LumarisHelper.service")
  add_custom_command(OUTPUT "${unit}"
    COMMAND helper_unit_file "${LUMARIS_HELPER_PROGRAM}" "${unit}"
    DEPENDS helper_unit_file
    VERBATIM)
  lumaris_gzipped("${packaging}/man/lumaris.1" lumaris.1)
  lumaris_gzipped("${packaging}/man/lumaris-helper.8" lumaris-helper.8)
  lumaris_gzipped("${packaging}/debian/changelog.in" changelog)
  get_property(gzipped GLOBAL PROPERTY LUMARIS_PACKAGE_OUTPUTS)
  add_custom_target(lumaris_package_files ALL DEPENDS "${unit}" ${gzipped})
  # The installed-package and booted-system tests pack this build.
  foreach(packing tst_installed_package tst_booted_package)
    if(TARGET ${packing})
      add_dependencies(${packing} lumaris_package_files)
    endif()
  endforeach()
  # The maintainer scripts in a mount namespace of their own (needs root).
  add_test(NAME package_maintainer_scripts
    COMMAND bash "${packaging}/tests/maintainer_scripts.sh" "${CMAKE_SOURCE_DIR}")
  set_tests_properties(package_maintainer_scripts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

  # Everything below is the component "lumaris", the package's content.
  install(TARGETS lumaris RUNTIME DESTINATION "${LUMARIS_APP_INSTALL_DIR}" COMPONENT lumaris)
  install(TARGETS app LIBRARY DESTINATION "${LUMARIS_APP_INSTALL_DIR}" COMPONENT lumaris)
  install(TARGETS lumaris-helper RUNTIME DESTINATION "${LUMARIS_HELPER_INSTALL_DIR}" COMPONENT lumaris)
  # The helper loads its D-Bus client from beside itself.
  install(TARGETS lumaris-helper-dbus LIBRARY DESTINATION "${LUMARIS_HELPER_INSTALL_DIR}" COMPONENT lumaris)
  # The program is started as "lumaris" (the desktop entry, a shell).
  file(RELATIVE_PATH to_program "${LUMARIS_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}" "${LUMARIS_APP_PROGRAM}")
  file(MAKE_DIRECTORY "${LUMARIS_PACKAGE_FILES}/bin")
  file(CREATE_LINK "${to_program}" "${LUMARIS_PACKAGE_FILES}/bin/lumaris" SYMBOLIC)
  install(PROGRAMS "${LUMARIS_PACKAGE_FILES}/bin/lumaris" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT lumaris)
  install(FILES "${unit}" DESTINATION "lib/systemd/system" COMPONENT lumaris)
  install(FILES "${CMAKE_SOURCE_DIR}/runner/lumaris.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT lumaris)
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/runner/icons/hicolor" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons" COMPONENT lumaris)
  install(FILES "${LUMARIS_PACKAGE_FILES}/lumaris.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT lumaris)
  install(FILES "${LUMARIS_PACKAGE_FILES}/lumaris-helper.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT lumaris)
  install(FILES "${packaging}/debian/copyright" "${LUMARIS_PACKAGE_FILES}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/lumaris" COMPONENT lumaris)
  # The program finds the app library beside itself.
  set_target_properties(lumaris PROPERTIES INSTALL_RPATH "$ORIGIN")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME lumaris)
  set(CPACK_PACKAGE_VENDOR "Lumaris")
  set(CPACK_PACKAGE_VERSION "${LUMARIS_PACKAGE_VERSION}")
  set(CPACK_PACKAGE_CONTACT "Lumaris developers <dev@lumaris.app>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client for a country or an OpenVPN profile of your own")
  # One string: a list would join its parts with the very ";" the text holds.
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Lumaris connects to a country of its fleet, or through an OpenVPN profile of\n"
    "your own, proves that traffic really leaves through the tunnel, and keeps a\n"
    "kill switch, a DNS guard and an IPv6 guard in place while it is up.\n"
    "A system service (LumarisHelper.service) runs OpenVPN for the app; it serves\n"
    "root and the members of the group lumaris.")
  set(CPACK_PACKAGING_INSTALL_PREFIX "${LUMARIS_PACKAGE_PREFIX}")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Lumaris;lumaris;/")
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumaris.app")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/apps/lumaris")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${packaging}/debian/postinst" "${packaging}/debian/prerm" "${packaging}/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  # Read by cmake/LumarisPackageDepends.cmake when the package is made.
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/LumarisPackageDepends.cmake")
  set(CPACK_LUMARIS_QML_SOURCES "${CMAKE_SOURCE_DIR}/apps/lumaris/qml")
  set(CPACK_LUMARIS_ASSETS "${CMAKE_SOURCE_DIR}/assets")
  set(CPACK_LUMARIS_QT_QML "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_QML}")
  set(CPACK_LUMARIS_QT_PLUGINS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}")
  set(CPACK_LUMARIS_MODE "${LUMARIS_MODE}")
  # What the programs run or read by their paths (options.h, tun_adapter.h,
  # ui/painters.h, ui/ui_support.h): their packages are dependencies too.
  # libnftables reads the protocol names of the helper's rules ("tcp",
  # "udp", "icmpv6") from /etc/protocols; without it no rule loads.
  set(CPACK_LUMARIS_USED_FILES
    "/usr/sbin/openvpn"
    "/usr/sbin/ip"
    "/etc/protocols"
    "/usr/share/iso-flags-png-320x240"
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf")
  include(CPack)
endfunction()
