# The window under Wine: a program of ours beside it drives it with window messages
# (window_wine_test.sh runs them). The installer's test is below.
add_executable(window_driver ${CMAKE_CURRENT_LIST_DIR}/window_driver.cpp)
target_link_libraries(window_driver PRIVATE zandrel_ui_shared zandrel_serial comctl32 user32 gdi32 shell32)
target_compile_definitions(window_driver PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)

add_test(NAME window_wine_test
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_wine_test.sh ${CMAKE_BINARY_DIR} ${ZANDREL_LINUX_BUILD})
# The tests that drive a window under Wine run one at a time (ctest's resource lock
# wine_window): each waits for windows and their answers with time limits.
set_tests_properties(window_wine_test PROPERTIES TIMEOUT 900 RESOURCE_LOCK wine_window)

# The installer and the .zip of scripts/package-windows.sh, installed and uninstalled
# silently in a fresh prefix.
add_test(NAME installer_wine_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_wine_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(installer_wine_test PROPERTIES TIMEOUT 600 RESOURCE_LOCK wine_window)
