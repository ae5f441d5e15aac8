# Configures a copy of the build files that has no Git history, as a release archive has none,
# and expects configure to stop with a message naming ORVEL_VERSION; given the version, that
# message must not come.
# Run as: cmake -DSOURCE=<tree> -DWORK=<scratch folder> -P version_required_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tree")
file(COPY "${SOURCE}/CMakeLists.txt" "${SOURCE}/cmake" DESTINATION "${WORK}/tree")

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/tree" -B "${WORK}/build"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "configure without a version succeeded:\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "ORVEL_VERSION")
  message(FATAL_ERROR "configure failed without naming ORVEL_VERSION:\n${out}${err}")
endif()

file(REMOVE_RECURSE "${WORK}/build")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/tree" -B "${WORK}/build"
  -DORVEL_VERSION=abc1234
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if("${out}${err}" MATCHES "ORVEL_VERSION")
  message(FATAL_ERROR "configure with a version still asked for one:\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
