# The Debian package, made by CPack. scripts/package builds it with
# BUILD_TESTING off and the prefix /usr.
set(MIREL_PACKAGE_NAME mirel-firmware-update)
set(MIREL_MAINTAINER "The Mirel Firmware Update developers <firmware-update@mirel.org>"
    CACHE STRING "Maintainer named in the package and its changelog")

# Debian wants the licence and a changelog in the package's doc folder.
# The copyright file is LICENSE in Debian's machine-readable form.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
if(NOT _license MATCHES "Copyright \\(c\\) ([^\n]+)\n+(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the licence text")
endif()
set(MIREL_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
set(_text "${CMAKE_MATCH_2}")
string(REPLACE "\n\n" "\n.\n" _text "${_text}")
string(REPLACE "\n" "\n " _text "${_text}")
set(MIREL_LICENSE_TEXT " ${_text}")

set(_doc_build ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${_doc_build}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_doc_build}/changelog @ONLY)
add_custom_command(OUTPUT ${_doc_build}/changelog.gz
  COMMAND ${GZIP} -9nkf ${_doc_build}/changelog
  DEPENDS ${_doc_build}/changelog
  VERBATIM)
add_custom_target(mirel-package-docs ALL DEPENDS ${_doc_build}/changelog.gz)
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${MIREL_PACKAGE_NAME})
install(FILES ${_doc_build}/copyright ${_doc_build}/changelog.gz DESTINATION ${_docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MIREL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Mirel Firmware Update developers")
set(CPACK_PACKAGE_CONTACT "${MIREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Mirel USB devices")
set(CPACK_PACKAGE_DESCRIPTION "\
Puts new firmware on a Mirel USB device (1781:0b40) through its bootloader.
mirel-update is a small dialog: it shows the firmware version and serial
number on the device, checks an image file against the device's platform,
erases the range it needs and writes it with a progress gauge.

mirel-flash does the same from the command line, for scripts and for many
devices at once, with JSON output and exit statuses for each failure.

A udev rule gives the logged-in user, and members of plugdev, access to
the device without root.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MIREL_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The trust folder's README lives in /etc, so dpkg keeps it as a conffile.
configure_file(${PROJECT_SOURCE_DIR}/packaging/conffiles.in ${_doc_build}/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${_doc_build}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
