# Instrumented builds, each in its own build folder (scripts/test --full makes all three):
#   CONNECTOR_SANITIZE=address  AddressSanitizer with UndefinedBehaviorSanitizer (float-cast-overflow
#                               too, which GCC's "undefined" set leaves out); any report ends the process
#   CONNECTOR_SANITIZE=thread   ThreadSanitizer
#   CONNECTOR_FUZZ=ON           clang only: the libraries get libFuzzer's coverage hooks with ASan and
#                               UBSan, and fuzz/ builds one libFuzzer executable per target
# CONNECTOR_TEST_ENVIRONMENT holds the runtime options every test runs with, so that `ctest` in
# such a folder fails on the first report without further set-up.
set(CONNECTOR_SANITIZE "" CACHE STRING "Sanitizer of the whole build: empty, address or thread")
set_property(CACHE CONNECTOR_SANITIZE PROPERTY STRINGS "" address thread)
option(CONNECTOR_FUZZ "Build the libFuzzer targets of fuzz/ (clang)" OFF)

set(CONNECTOR_TEST_ENVIRONMENT "")
set(connector_ubsan_options "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
set(connector_asan_options
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1")

set(CONNECTOR_LIBRARY_TYPE STATIC)
if(CONNECTOR_SANITIZE)
  # Each of the two hundred test executables would carry its own copy of every library with the
  # sanitizers' per-check data, about 20 GB for one instrumented build: shared libraries keep
  # one copy, and the suite inside the disk of a CI machine.
  set(CONNECTOR_LIBRARY_TYPE SHARED)
endif()

if((CONNECTOR_SANITIZE OR CONNECTOR_FUZZ) AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  # Instrumented code compiles about a third slower at -O2 with full debug information; -O1
  # with line tables keeps every report's stack readable and the suite fast.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()

if(CONNECTOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CONNECTOR_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  if(CONNECTOR_SANITIZE)
    message(FATAL_ERROR "CONNECTOR_FUZZ brings its own sanitizers; leave CONNECTOR_SANITIZE empty")
  endif()
  set(connector_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${connector_fuzz_flags})
  add_link_options(${connector_fuzz_flags})
elseif(CONNECTOR_SANITIZE STREQUAL "address")
  set(connector_sanitizer_flags
      -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=undefined,float-cast-overflow
      -fno-omit-frame-pointer)
  add_compile_options(${connector_sanitizer_flags})
  add_link_options(${connector_sanitizer_flags})
  # GCC's flow analysis sees the sanitizer checks as paths where std::optional's string is
  # unset and warns; the plain build keeps the warning, where it means something.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  set(CONNECTOR_TEST_ENVIRONMENT "${connector_asan_options}" "${connector_ubsan_options}"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
elseif(CONNECTOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # GCC notes every std::atomic_thread_fence (Boost.Asio uses them) as unseen by ThreadSanitizer;
  # the note is about the tool, not the code, and would bury real warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  # The one suppression file: races inside uninstrumented system libraries (cpp-httplib, GTK).
  set(CONNECTOR_TEST_ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
elseif(CONNECTOR_SANITIZE)
  message(FATAL_ERROR "CONNECTOR_SANITIZE must be empty, address or thread, not '${CONNECTOR_SANITIZE}'")
endif()
