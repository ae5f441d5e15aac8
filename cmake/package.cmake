# The Linux program's Debian package: `cpack -G DEB` in a build folder of the linux edition makes
# orvel-agent_<version>_<arch>.deb. packaging/README.md says what lintian still warns about.
set(ORVEL_PACKAGE_MAINTAINER "Orvel <agent@orvel.app>" CACHE STRING "The package's Maintainer field")

# A Debian version starts with a digit and must sort by commit: 0.<commits>+g<revision>. --version
# still prints the revision alone. Without Git history, pass ORVEL_PACKAGE_VERSION.
set(ORVEL_PACKAGE_VERSION "" CACHE STRING "The Debian version; empty: 0.<commit count>+g<revision>")
set(_deb_version "${ORVEL_PACKAGE_VERSION}")
set(_deb_date "")
if(EXISTS "${CMAKE_SOURCE_DIR}/.git")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _count
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(_deb_version STREQUAL "" AND _rc EQUAL 0)
      set(_deb_version "0.${_count}+g${ORVEL_EFFECTIVE_VERSION}")
    endif()
    # The changelog's date is the commit's, so the same tree makes the same package.
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _deb_date
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(_deb_version STREQUAL "")
  set(_deb_version "0+g${ORVEL_EFFECTIVE_VERSION}")
endif()
if(NOT _deb_version MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "ORVEL_PACKAGE_VERSION must be a Debian version starting with a digit, "
    "not \"${_deb_version}\".")
endif()
if(_deb_date STREQUAL "")
  string(TIMESTAMP _deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

# Documentation is installed compressed, as Debian policy wants; gzip -n keeps no time stamp.
set(_pkg ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${_pkg})
file(WRITE ${_pkg}/changelog
  "orvel-agent (${_deb_version}) unstable; urgency=medium\n\n"
  "  * Built from revision ${ORVEL_EFFECTIVE_VERSION}.\n\n"
  " -- ${ORVEL_PACKAGE_MAINTAINER}  ${_deb_date}\n")
find_program(ORVEL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_pkg}/changelog.gz ${_pkg}/orvel-agent.1.gz
  COMMAND ${ORVEL_GZIP} -9nc ${_pkg}/changelog > ${_pkg}/changelog.gz
  COMMAND ${ORVEL_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/orvel-agent.1 > ${_pkg}/orvel-agent.1.gz
  DEPENDS ${_pkg}/changelog ${PROJECT_SOURCE_DIR}/packaging/orvel-agent.1
  VERBATIM)
add_custom_target(orvel_package_docs ALL DEPENDS ${_pkg}/changelog.gz ${_pkg}/orvel-agent.1.gz)

install(TARGETS OrvelAgent RUNTIME DESTINATION bin)
install(FILES packaging/orvel-agent.service DESTINATION lib/systemd/user)
install(FILES ${_pkg}/orvel-agent.1.gz DESTINATION share/man/man1)
install(FILES packaging/copyright ${_pkg}/changelog.gz DESTINATION share/doc/orvel-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvel-agent)
set(CPACK_PACKAGE_VERSION "${_deb_version}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${ORVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sends this computer's measurements to your Orvel account")
# CPack does not wrap the lines: each is at most 80 columns with its leading blank.
set(CPACK_PACKAGE_DESCRIPTION "Orvel Agent links this computer to the owner's account on the Orvel
service and keeps that account informed about the machine: processor, memory,
graphics, network and disk figures every few seconds, a summary of the Git
projects in the owner's home folder, the games being played and, only when the
owner allows it, remote control from Orvel.
.
It runs in the background as a systemd user service; `orvel-agent --link`
links the computer and `orvel-agent --install` sets the service up.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://orvel.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Folders the system owns are not the package's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
