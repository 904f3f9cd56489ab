# Entry point, main window form and controller.
pelorin_add_test(test_mainwindow test_mainwindow.cpp)
pelorin_add_test(test_cmdline test_cmdline.cpp)
add_dependencies(test_cmdline pelorin)
# A real window under the X server that the test command starts (xvfb-run).
pelorin_add_test(test_window_x11 test_window_x11.cpp LABELS x11)
add_dependencies(test_window_x11 pelorin)
set_tests_properties(test_window_x11 PROPERTIES RESOURCE_LOCK x11display)
