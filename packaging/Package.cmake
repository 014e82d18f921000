# The Debian packages, made by CPack from one build, one per component:
#   flash     mirel-flash: the command-line updater, the udev rule and what
#             a headless station needs; no toolkit
#   update    mirel-update: the dialog and its desktop integration
#   emulator  mirel-emulator: the emulated device for the users' own tests
# scripts/package builds them with BUILD_TESTING off and the prefix /usr.
set(MIREL_SOURCE_PACKAGE mirel-firmware-update)
set(MIREL_MAINTAINER "The Mirel Firmware Update developers <firmware-update@mirel.org>"
    CACHE STRING "Maintainer named in the packages and their changelog")
set(MIREL_PACKAGE_VERSION "${PROJECT_VERSION}-${MIREL_DEBIAN_REVISION}")

set(_components flash)
if(MIREL_DIALOG)
  list(APPEND _components update)
endif()
if(MIREL_EMULATOR)
  list(APPEND _components emulator)
endif()
# An install() without COMPONENT would land in no package, unseen.
get_cmake_property(_installed COMPONENTS)
list(REMOVE_ITEM _installed ${_components})
if(_installed)
  message(FATAL_ERROR "install() into ${_installed}: every install() names its package with "
                      "COMPONENT flash, update or emulator (packaging/Package.cmake)")
endif()

# Debian wants the licence and the changelog in each package's doc folder.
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
# A version with a Debian revision: the changelog is changelog.Debian.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_doc_build}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${_doc_build}/changelog.Debian.gz
  COMMAND ${GZIP} -9nkf ${_doc_build}/changelog.Debian
  DEPENDS ${_doc_build}/changelog.Debian
  VERBATIM)
add_custom_target(mirel-package-docs ALL DEPENDS ${_doc_build}/changelog.Debian.gz)

# Package name of each component.
set(_name_flash mirel-flash)
set(_name_update mirel-update)
set(_name_emulator mirel-emulator)
foreach(component IN LISTS _components)
  string(TOUPPER ${component} _c)
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${_name_${component}})
  set(CPACK_DEBIAN_${_c}_FILE_NAME DEB-DEFAULT)
  install(FILES ${_doc_build}/copyright ${_doc_build}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_name_${component}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_PACKAGE_NAME ${MIREL_SOURCE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MIREL_DEBIAN_REVISION})
set(CPACK_PACKAGE_VENDOR "The Mirel Firmware Update developers")
set(CPACK_PACKAGE_CONTACT "${MIREL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${MIREL_SOURCE_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MIREL_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# xz keeps no time stamp, unlike gzip's header.
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Until 0.1 a single package held both programs.
set(_split "${MIREL_SOURCE_PACKAGE} (<< ${PROJECT_VERSION})")

set(CPACK_DEBIAN_FLASH_DESCRIPTION "\
put new firmware on Mirel USB devices from the command line
mirel-flash puts new firmware on Mirel USB devices (1781:0b40) through
their bootloader, from a terminal, a script or a production line: one
device or every attached one at once, with JSON output and an exit status
for each failure. It runs as a station service too, programming each
board plugged in once.

A udev rule gives the logged-in user, and members of plugdev, access to
the device without root. No graphical toolkit is needed.")
set(CPACK_DEBIAN_FLASH_PACKAGE_BREAKS "${_split}")
set(CPACK_DEBIAN_FLASH_PACKAGE_REPLACES "${_split}")
set(CPACK_DEBIAN_FLASH_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_UPDATE_DESCRIPTION "\
dialog that puts new firmware on a Mirel USB device
mirel-update is a small dialog: it shows the firmware version and serial
number on a Mirel USB device (1781:0b40), checks an image file against the
device's platform, erases the range it needs and writes it with a progress
gauge.")
# The udev rule and the trust folder come with mirel-flash.
set(CPACK_DEBIAN_UPDATE_PACKAGE_DEPENDS "${_name_flash} (= ${MIREL_PACKAGE_VERSION})")
set(CPACK_DEBIAN_UPDATE_PACKAGE_BREAKS "${_split}")
set(CPACK_DEBIAN_UPDATE_PACKAGE_REPLACES "${_split}")

set(CPACK_DEBIAN_EMULATOR_DESCRIPTION "\
emulated Mirel USB devices for testing scripts without hardware
mirel-emulator runs a command with emulated Mirel bootloaders (USB
1781:0b40) plugged in, so that scripts, CI jobs and programs that flash
Mirel devices can be tested without the hardware: several devices,
injected faults, slow replies, unplugging and late arrival. It writes what
each device received and holds, for the test to check. Any libusb-1.0
program sees the devices, through umockdev's preload library.
.
mirel-gadget makes the machine the same device on a real USB bus, through
the Linux gadget API (configfs and FunctionFS): on a board's OTG port, for
a host on the cable, or on one machine with dummy_hcd.")
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
# umockdev brings the preload library and the wrapper that loads it.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_DEPENDS umockdev)

# Reproducible: every date in the packages is the release's, the one the
# changelog gives.
set(_cpack_env ${_doc_build}/CPackEnvironment.cmake)
file(WRITE ${_cpack_env} "set(ENV{SOURCE_DATE_EPOCH} ${MIREL_RELEASE_EPOCH})\n")
set(CPACK_PROJECT_CONFIG_FILE ${_cpack_env})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/Conffiles.cmake)
set(CPACK_MIREL_CONFFILES_DIR ${_doc_build})
include(CPack)
