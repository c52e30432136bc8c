# ZANDREL_SANITIZE=ON builds every library, program and test with AddressSanitizer (and its
# leak check) and UndefinedBehaviorSanitizer. scripts/test.sh runs the Linux tests a second
# time in such a build (build-asan/):
#   cmake -S . -B build-asan -G Ninja -DZANDREL_SANITIZE=ON && cmake --build build-asan
#   ctest --test-dir build-asan
# No report is recovered from: the first one ends the program, so the test that met it fails,
# whether it happened in a test program or in a zandrel, zandrel-cli or zandrel-sim it ran.
option(ZANDREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer (Linux)" OFF)
if(NOT ZANDREL_SANITIZE)
  return()
endif()
if(WIN32)
  message(FATAL_ERROR "ZANDREL_SANITIZE is for the Linux build: mingw-w64 has no sanitizer runtime")
endif()

set(ZANDREL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
add_compile_options(${ZANDREL_SANITIZE_FLAGS})
add_link_options(${ZANDREL_SANITIZE_FLAGS})

# Where AddressSanitizer's reports (leaks included) go: one file per reporting process
# (report.<pid>), not the program's stderr. A test that runs zandrel-cli with its stderr
# thrown away, or that only expects the program to fail, would otherwise lose a report;
# scripts/test.sh fails the run when this folder holds any file, and prints them. GCC's
# UndefinedBehaviorSanitizer is a runtime of its own that writes to stderr whatever
# log_path says: its reports show in the output of the test that met them.
set(ZANDREL_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)

# The options every test and every program a test starts must see. ctest reads this file
# before it starts any test, and what it sets in its own environment the tests inherit, as
# do their children; so a plain "ctest" in this build runs with the same options as
# scripts/test.sh.
#   halt_on_error=1, abort_on_error=1  the first report ends the program with SIGABRT, an
#       end no test expects (every exit code from 1 to 255 means something to zandrel-cli:
#       the location of a failed step, or a refusal)
#   print_stacktrace=1                  UndefinedBehaviorSanitizer prints where it happened
#   detect_stack_use_after_return=1     a worker thread or a hand-over that keeps using a
#       local of a function that has returned is caught too
#   check_initialization_order=1, strict_init_order=1  a global built from another one
#       not built yet is caught
#   print_suppressions=0                a suppressed leak writes nothing, so no report file
#   suppressions                        tests/lsan.supp: leaks inside other people's libraries
set(halt "halt_on_error=1:abort_on_error=1:print_stacktrace=1")
set(asan_log "log_path=${ZANDREL_SANITIZER_REPORTS}/report")
file(WRITE ${CMAKE_BINARY_DIR}/sanitizer-environment.cmake
"# Written by cmake/sanitize.cmake: the sanitizers' options for ctest and the tests it runs.
file(MAKE_DIRECTORY \"${ZANDREL_SANITIZER_REPORTS}\")
set(ENV{ASAN_OPTIONS} \"${halt}:${asan_log}:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1\")
set(ENV{LSAN_OPTIONS} \"${halt}:${asan_log}:print_suppressions=0:suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp\")
set(ENV{UBSAN_OPTIONS} \"${halt}\")
")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/sanitizer-environment.cmake)
unset(halt)
unset(asan_log)
