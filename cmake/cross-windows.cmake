# For the Windows cross build (cmake/mingw-w64-x86_64.cmake): the header-only and source
# packages that the Linux build finds installed, taken from the host in a form the
# target's compiler can use, and Wine as the way to run the built tests. Their headers
# are copied to a private include folder, because adding /usr/include to mingw's search
# path would put the host's C library headers in front of its own.
set(ZANDREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)

# CLI11: header-only.
if(NOT EXISTS /usr/include/CLI/CLI.hpp)
  message(FATAL_ERROR "CLI11's headers are missing (/usr/include/CLI); install libcli11-dev")
endif()
file(COPY /usr/include/CLI DESTINATION ${ZANDREL_HOST_HEADERS})
add_library(zandrel_cli11 INTERFACE)
target_include_directories(zandrel_cli11 SYSTEM INTERFACE ${ZANDREL_HOST_HEADERS})
add_library(CLI11::CLI11 ALIAS zandrel_cli11)

# nlohmann/json: header-only.
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json's headers are missing (/usr/include/nlohmann); install nlohmann-json3-dev")
endif()
file(COPY /usr/include/nlohmann DESTINATION ${ZANDREL_HOST_HEADERS})
add_library(zandrel_nlohmann_json INTERFACE)
target_include_directories(zandrel_nlohmann_json SYSTEM INTERFACE ${ZANDREL_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS zandrel_nlohmann_json)

# GoogleTest: built from Debian's sources with the target's compiler.
if(ZANDREL_BUILD_TESTS)
  set(ZANDREL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${ZANDREL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are missing (${ZANDREL_GOOGLETEST_SOURCE}); install googletest")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZANDREL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# ctest (and test discovery, which runs at test time so that building needs no Wine) runs
# each test program under Wine in a private prefix beside the build.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/wine/wine_exe.sh ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
