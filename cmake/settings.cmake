# The four build settings, compiled into the program; nothing reads them at run time.
set(ORVEL_SUPABASE_URL "" CACHE STRING "The backend's base address")
set(ORVEL_ANON_KEY "" CACHE STRING "The backend's publishable API key")
set(ORVEL_URL "" CACHE STRING "The base address of the service's web pages")
set(ORVEL_VERSION "" CACHE STRING "The short revision (7 hex digits); empty: taken from git")

set(ORVEL_EFFECTIVE_VERSION "${ORVEL_VERSION}")
# Only this tree's own history counts: an archive unpacked inside some other checkout (a ports
# tree, say) must not take that checkout's revision.
if(ORVEL_EFFECTIVE_VERSION STREQUAL "" AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE ORVEL_EFFECTIVE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE _git_rc)
    if(NOT _git_rc EQUAL 0)
      set(ORVEL_EFFECTIVE_VERSION "")
    endif()
  endif()
endif()
# Built without a version, the program refuses to start; say so now rather than then.
if(ORVEL_EFFECTIVE_VERSION STREQUAL "")
  message(FATAL_ERROR
    "No version for this build: this source tree has no Git history to take it from. "
    "Pass the short revision it was made from, e.g. -DORVEL_VERSION=abc1234.")
endif()

# The bundle's version keys are the dotted numbers macOS compares: the release and a build number
# that grows with every commit. The revision above stays in a key of the app's own.
set(ORVEL_APP_VERSION "1.0" CACHE STRING "The app's release number (CFBundleShortVersionString)")
set(ORVEL_BUILD_NUMBER "" CACHE STRING "The build number; empty: the count of commits")
find_package(Git QUIET)
set(_build_number "${ORVEL_BUILD_NUMBER}")
if(_build_number STREQUAL "" AND EXISTS "${CMAKE_SOURCE_DIR}/.git" AND GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _build_number OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT _build_number MATCHES "^[0-9]+$")
  set(_build_number 0)
endif()
if(NOT ORVEL_APP_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?$")
  message(FATAL_ERROR "ORVEL_APP_VERSION must be one to three dotted numbers, not \"${ORVEL_APP_VERSION}\"")
endif()
set(ORVEL_BUNDLE_VERSION "${ORVEL_APP_VERSION}.${_build_number}")
# The oldest macOS the program is built for; Linux builds keep the same value in the plist.
if(CMAKE_OSX_DEPLOYMENT_TARGET)
  set(ORVEL_MACOS_MIN "${CMAKE_OSX_DEPLOYMENT_TARGET}")
else()
  set(ORVEL_MACOS_MIN "13.0")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(orvel_settings INTERFACE)
target_include_directories(orvel_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
