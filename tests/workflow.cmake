# The scan workflow and the connection refresh, in process on the simulated
# printer-scanner with the pauses counted instead of waited.
pelorin_add_test(test_workflow test_workflow.cpp)

# The real executable, in real time, against the simulator's shared library
# under the X server of the test command.
pelorin_add_test(test_e2e_sim test_e2e.cpp LABELS "x11;e2e" TIMEOUT 240)
add_dependencies(test_e2e_sim pelorin mtpsim_shared)
target_compile_definitions(test_e2e_sim PRIVATE
  PELORIN_SIM_LIB="$<TARGET_FILE:mtpsim_shared>"
  PELORIN_DEMO_SCENARIO="${CMAKE_SOURCE_DIR}/testing/mtpsim/demo")
# One X display and the program's fixed work directory: one at a time.
set_tests_properties(test_e2e_sim PROPERTIES RESOURCE_LOCK "x11display;pelorin_workdir")
