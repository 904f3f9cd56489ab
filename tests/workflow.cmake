# The scan workflow and the connection refresh, in process on the simulated
# printer-scanner with the pauses counted instead of waited.
if(TARGET mtpsim)
  pelorin_add_test(test_workflow test_workflow.cpp)
endif()
