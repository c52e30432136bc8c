# The Windows console layer's own tests (the rest of tests/cli drives the Linux
# simulator on a pseudo-terminal; tests/wine runs zandrel-cli.exe against it).
add_executable(cli_console_test ${CMAKE_CURRENT_LIST_DIR}/win32_console_test.cpp)
target_link_libraries(cli_console_test PRIVATE zandrel_cli GTest::gtest_main)
gtest_discover_tests(cli_console_test)
