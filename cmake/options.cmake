# On in the presets developers and CI use; off for a packager's build, whose compiler may warn
# where ours did not.
option(ORVEL_WERROR "Treat warnings in our own code as errors" OFF)
option(ORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ORVEL_LIBCXX "Build against libc++ (clang), as on macOS" OFF)
option(ORVEL_OBJECTS_ONLY "Compile every source but link nothing (portability check)" OFF)
option(ORVEL_FUZZ "Build the libFuzzer targets (clang)" OFF)
option(ORVEL_BENCH "Build the benchmarks" ON)

set(ORVEL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(ORVEL_WERROR)
  list(APPEND ORVEL_WARNINGS -Werror)
endif()

if(ORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORVEL_FUZZ)
  # Everything the fuzzers link is instrumented, so coverage guides them through library code too.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORVEL_LIBCXX)
  add_compile_options(-stdlib=libc++)
  add_link_options(-stdlib=libc++)
  # Debian's fmt is built against libstdc++; use it header-only here.
  add_compile_definitions(FMT_HEADER_ONLY=1)
  # libc++ drops std::result_of in C++20; Boost 1.74's Asio needs telling to use invoke_result.
  add_compile_definitions(BOOST_ASIO_HAS_STD_INVOKE_RESULT=1)
  # libc++'s std::mutex and lock_guard carry clang's thread-safety attributes on request, so the
  # GUARDED_BY fields (base/thread_annotations.h) are checked here.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_definitions(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS=1)
    list(APPEND ORVEL_WARNINGS -Wthread-safety)
  endif()
endif()

# ccache when present. Paths are made relative to the source tree and the build folder is left
# out of the hash, so worktrees and fresh clones share one cache.
find_program(ORVEL_CCACHE ccache)
if(ORVEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_orvel_launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${ORVEL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_orvel_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_orvel_launcher})
endif()
