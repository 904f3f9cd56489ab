# The SANE backend (folder sane/).
#
# test_sane_backend runs the backend's code in-process on the simulated
# printer-scanner; it is built with the build's flags and so also runs under
# the sanitizers.
#
# test_sane drives the real backend library through SANE's own front ends
# (scanimage, saned with the net backend) as child processes. Those programs
# are not built with sanitizers, so a sanitized backend could not be loaded
# into them: the library is always built without sanitizer flags, and these
# tests run in the normal build only (in the sanitizer build they would run
# the very same unsanitized library a second time).
if(NOT TARGET pelorin_sane_core)
  return()
endif()
# The tests decode pages themselves to compare them.
find_package(JPEG REQUIRED)

# The simulated devices are on the test's USB bus too (mtpsim_usb).
pelorin_add_test(test_sane_backend test_sane_backend.cpp support/sanetest.cpp support/sanetest.h
  LIBS mtpsim_usb pelorin_sane_core LABELS sane)

find_program(PELORIN_SCANIMAGE scanimage)
find_program(PELORIN_SANED saned PATHS /usr/sbin /sbin)
if(PELORIN_SANITIZE OR NOT TARGET usbmtp_harness OR NOT TARGET mtpsim_shared)
  return()
endif()
if(NOT PELORIN_SCANIMAGE OR NOT PELORIN_SANED)
  message(STATUS "sane: scanimage or saned missing (package sane-utils), the front-end tests are not built")
  return()
endif()

find_package(Threads REQUIRED)
# A front end that collects every child of its own (as GUI toolkits do).
add_executable(reapinghost support/reapinghost.cpp)
target_include_directories(reapinghost PRIVATE ${PELORIN_SANE_INCLUDE})
target_link_libraries(reapinghost PRIVATE pelorin_warnings Threads::Threads ${CMAKE_DL_LIBS})

usbmtp_add_test(test_sane test_sane.cpp support/sanetest.cpp support/sanetest.h
  LIBS pelorin_core PkgConfig::MTP JPEG::JPEG LABELS sane TIMEOUT 240)
target_include_directories(test_sane PRIVATE ${PELORIN_SANE_INCLUDE} ${PROJECT_SOURCE_DIR}/sane)
add_dependencies(test_sane sane_pelorin mtpsim_shared mtpsim_usb_shared reapinghost)
target_compile_definitions(test_sane PRIVATE
  REAPING_HOST="$<TARGET_FILE:reapinghost>"
  SANE_BACKEND_DIR="$<TARGET_FILE_DIR:sane_pelorin>"
  MTPSIM_LIBRARY_DIR="$<TARGET_FILE_DIR:mtpsim_shared>"
  SCANIMAGE="${PELORIN_SCANIMAGE}"
  SANED="${PELORIN_SANED}")
# saned serves on the fixed SANE port: when that is taken the test says so and
# counts as skipped, never as passed.
add_test(NAME test_sane_saned COMMAND test_sane --gtest_filter=SanedOnLoopback.*)
set_tests_properties(test_sane_saned PROPERTIES LABELS "sane;usbmtp" TIMEOUT 120 SKIP_RETURN_CODE 77
  RESOURCE_LOCK sane_port ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
set_property(TEST test_sane APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-SanedOnLoopback.*")

# Two programs at one printer: the application, scanimage and the console
# tool, each second one started at every phase of the first one's scan.
usbmtp_add_test(test_printer_sharing test_printer_sharing.cpp support/sanetest.cpp support/sanetest.h
  LIBS pelorin_core JPEG::JPEG LABELS "sane;lock" TIMEOUT 300)
target_include_directories(test_printer_sharing PRIVATE ${PELORIN_SANE_INCLUDE})
add_dependencies(test_printer_sharing sane_pelorin pelorin-mtp)
target_compile_definitions(test_printer_sharing PRIVATE
  SANE_BACKEND_DIR="$<TARGET_FILE_DIR:sane_pelorin>"
  SCANIMAGE="${PELORIN_SCANIMAGE}"
  PELORIN_MTP_TOOL="$<TARGET_FILE:pelorin-mtp>")

# GUI front ends end to end, each under an X server of its own, driven with
# xdotool: simple-scan scans and saves (its PDF read with poppler's tools),
# XSane cancels during the printer's wait. The cancel case runs on its own.
find_program(PELORIN_SIMPLE_SCAN simple-scan)
if(NOT PELORIN_SIMPLE_SCAN)
  message(STATUS "sane: simple-scan missing, the GUI front-end test is not built")
  return()
endif()
usbmtp_add_test(test_sane_gui test_sane_gui.cpp support/sanetest.cpp support/sanetest.h
  LIBS pelorin_core JPEG::JPEG ${CMAKE_DL_LIBS} LABELS sane TIMEOUT 180)
target_include_directories(test_sane_gui PRIVATE ${PELORIN_SANE_INCLUDE})
add_dependencies(test_sane_gui sane_pelorin)
find_program(PELORIN_XSANE xsane)
if(NOT PELORIN_XSANE)
  set(PELORIN_XSANE xsane) # the test then says the package is missing
endif()
target_compile_definitions(test_sane_gui PRIVATE
  SANE_BACKEND_DIR="$<TARGET_FILE_DIR:sane_pelorin>"
  SIMPLE_SCAN="${PELORIN_SIMPLE_SCAN}"
  XSANE="${PELORIN_XSANE}")
set_property(TEST test_sane_gui APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-*Cancel*")
add_test(NAME test_sane_gui_cancel COMMAND test_sane_gui --gtest_filter=*Cancel*)
set_tests_properties(test_sane_gui_cancel PROPERTIES LABELS "sane;usbmtp" TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
