# MTP object routines: path resolution, the file routines on the simulated
# device, the pause helper and the simulator itself.
pelorin_add_test(test_kxpathutils test_kxpathutils.cpp LABELS mtp)
pelorin_add_test(test_guipause test_guipause.cpp LABELS gui)
pelorin_add_test(test_kxfileroutines test_kxfileroutines.cpp LABELS mtp)

# Drives a scan exchange through the shared form of the simulator.
add_executable(mtpsim_scandriver support/mtpsim_scandriver.cpp)
target_link_libraries(mtpsim_scandriver PRIVATE pelorin_core mtpsim_shared pelorin_warnings)

pelorin_add_test(test_mtpsim test_mtpsim.cpp LABELS mtp)
add_dependencies(test_mtpsim mtpsim_scandriver)
target_compile_definitions(test_mtpsim PRIVATE
  MTPSIM_SCANDRIVER="$<TARGET_FILE:mtpsim_scandriver>"
  MTPSIM_SHARED_DIR="$<TARGET_FILE_DIR:mtpsim_shared>")
