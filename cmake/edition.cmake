# Which program this build makes. "mac" is the Mac program: the only one on Apple, and on Linux
# the test vehicle that every test of the Mac's behaviour runs on. "linux" is the Linux program:
# its own state folder, texts and login service (a systemd user service).
#
# The edition is chosen in CMake only: a folder lists its edition's units with MAC_EDITION and
# LINUX_EDITION in orvel_library/orvel_test (files named edition_mac.cpp / edition_linux.cpp),
# and both define the same functions. No source file tests the edition with #if.
#
# Unset, a build takes its own system's edition (a packager's plain build on Linux makes the
# Linux program); the development and test presets say "mac".
if(APPLE)
  set(_orvel_default_edition mac)
else()
  set(_orvel_default_edition linux)
endif()
set(ORVEL_EDITION "${_orvel_default_edition}" CACHE STRING
  "The program to build: mac (the Mac program) or linux (the Linux program)")
set_property(CACHE ORVEL_EDITION PROPERTY STRINGS mac linux)
if(NOT ORVEL_EDITION MATCHES "^(mac|linux)$")
  message(FATAL_ERROR "ORVEL_EDITION must be mac or linux, not \"${ORVEL_EDITION}\".")
endif()
if(APPLE AND NOT ORVEL_EDITION STREQUAL "mac")
  message(FATAL_ERROR "On a Mac only the mac edition builds (ORVEL_EDITION=mac).")
endif()
message(STATUS "Orvel Agent edition: ${ORVEL_EDITION}")

# The Linux program is built as Debian builds its own packages: stack protection,
# position-independent, relocations read-only, and in a release fortified libc calls (which also
# turn unread results of some calls into warnings, so not where -Werror builds the tests).
if(ORVEL_EDITION STREQUAL "linux")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong $<$<CONFIG:Release>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
