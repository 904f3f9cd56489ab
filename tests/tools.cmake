# The console tool pelorin-mtp, run against the simulated printer-scanner,
# and the track upload's album filing in-process.
pelorin_add_test(test_tools test_tools.cpp)
add_dependencies(test_tools pelorin-mtp mtpsim_shared)
target_compile_definitions(test_tools PRIVATE
  PELORIN_MTP_TOOL="$<TARGET_FILE:pelorin-mtp>"
  MTPSIM_SHARED_LIB="$<TARGET_FILE:mtpsim_shared>")
