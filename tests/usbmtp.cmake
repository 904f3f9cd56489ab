# Tests against the emulated USB printer-scanner (folder testing/usbmtp/): the REAL
# libmtp talks MTP to a real responder through the stand-in libusb. These
# programs therefore link the real library, never the simulated one.
if(TARGET usbmtp_harness)
  # The suppressions add the real libmtp's own leaks to the toolkit's.
  set(USBMTP_SANITIZER_ENV "")
  if(PELORIN_SANITIZE)
    set(USBMTP_SANITIZER_ENV
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/usbmtp/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  # usbmtp_add_test(<name> <sources...> [LIBS <libs...>] [LABELS <labels...>] [TIMEOUT s])
  function(usbmtp_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE pelorin_warnings)
    # The stand-in is a direct dependency, so it is loaded under the soname
    # libusb-1.0.so.0 before libmtp asks for that name.
    target_link_libraries(${name} PRIVATE pelorin_testsupport usbmtp_harness ${T_LIBS}
      "-Wl,--push-state,--no-as-needed" usbmtp_libusb "-Wl,--pop-state" PkgConfig::MTP)
    add_test(NAME ${name} COMMAND ${PELORIN_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 180)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "usbmtp;${T_LABELS}" SKIP_RETURN_CODE 77
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${USBMTP_SANITIZER_ENV}")
  endfunction()

  usbmtp_add_test(test_usbmtp test_usbmtp.cpp)
  target_include_directories(test_usbmtp PRIVATE ${USBMTP_LIBUSB_INCLUDE})

  # The same session scenario on the simulated library and on the emulated USB
  # device must give the same transcript.
  add_executable(mtp_scenario_driver_sim support/mtp_scenario_driver.cpp)
  target_compile_definitions(mtp_scenario_driver_sim PRIVATE DRIVER_ON_MTPSIM)
  target_link_libraries(mtp_scenario_driver_sim PRIVATE mtpsim)
  add_executable(mtp_scenario_driver_usb support/mtp_scenario_driver.cpp)
  target_link_libraries(mtp_scenario_driver_usb PRIVATE
    "-Wl,--push-state,--no-as-needed" usbmtp_libusb "-Wl,--pop-state" PkgConfig::MTP)
  foreach(t mtp_scenario_driver_sim mtp_scenario_driver_usb)
    target_link_libraries(${t} PRIVATE pelorin_warnings)
  endforeach()

  usbmtp_add_test(test_usbmtp_conformance test_usbmtp_conformance.cpp)
  add_dependencies(test_usbmtp_conformance mtp_scenario_driver_sim mtp_scenario_driver_usb)
  target_compile_definitions(test_usbmtp_conformance PRIVATE
    DRIVER_SIM="$<TARGET_FILE:mtp_scenario_driver_sim>"
    DRIVER_USB="$<TARGET_FILE:mtp_scenario_driver_usb>")

  # The program's own console tool, built with the real library, as a child
  # process on the emulated device.
  target_compile_definitions(test_usbmtp PRIVATE PELORIN_MTP_TOOL="$<TARGET_FILE:pelorin-mtp>"
    USBMTP_LAUNCH="$<TARGET_FILE:usbmtp_launch>")
  add_dependencies(test_usbmtp pelorin-mtp usbmtp_launch)

  # The real executable in real time on the emulated USB printer-scanner.
  usbmtp_add_test(test_e2e_usb test_e2e.cpp LABELS "x11;e2e" TIMEOUT 240)
  add_dependencies(test_e2e_usb pelorin)
  target_compile_definitions(test_e2e_usb PRIVATE PELORIN_E2E_USB
    PELORIN_DEMO_SCENARIO="${CMAKE_SOURCE_DIR}/testing/mtpsim/demo")
  # One X display and the program's fixed work directory: one at a time.
  set_tests_properties(test_e2e_usb PROPERTIES RESOURCE_LOCK "x11display;pelorin_workdir")

  # The device link's connection, status, transfer and fetch steps on the real
  # MTP stack.
  usbmtp_add_test(test_usbmtp_devicelink test_usbmtp_devicelink.cpp)

  # The emulated printer-scanner unplugged during a scan of the window.
  usbmtp_add_test(test_fault_usb test_fault_usb.cpp LABELS fault)
endif()
