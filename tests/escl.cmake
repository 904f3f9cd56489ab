# pelorin-escl (folder escl/), run as a child process on the emulated USB
# printer-scanner behind the SANE backend, reached over HTTP on loopback by
# the tests' own client and by Debian's sane-airscan through scanimage.
# Like the SANE front-end tests, these run the unsanitized backend library
# in a program of ours and so run in the normal build only.
if(NOT TARGET escl_core)
  return()
endif()
# Its parts that need no printer, in-process: also under the sanitizers.
pelorin_add_test(test_escl_units test_escl_units.cpp LIBS escl_core LABELS escl)

if(NOT TARGET pelorin-escl OR NOT TARGET sane_pelorin OR NOT TARGET usbmtp_harness OR PELORIN_SANITIZE)
  return()
endif()
if(NOT PELORIN_SCANIMAGE)
  message(STATUS "escl: scanimage missing (package sane-utils), the eSCL tests are not built")
  return()
endif()

usbmtp_add_test(test_escl test_escl.cpp support/escltest.cpp support/escltest.h
  support/sanetest.cpp support/sanetest.h LIBS JPEG::JPEG LABELS escl TIMEOUT 300)
add_dependencies(test_escl pelorin-escl sane_pelorin)
# The service's defaults (config.h), which the replayed clients are timed against.
target_include_directories(test_escl PRIVATE ${CMAKE_SOURCE_DIR}/escl)
target_compile_definitions(test_escl PRIVATE
  PELORIN_ESCL_EXE="$<TARGET_FILE:pelorin-escl>"
  SANE_BACKEND_DIR="$<TARGET_FILE_DIR:sane_pelorin>"
  SCANIMAGE="${PELORIN_SCANIMAGE}")

# Separate entries so that ctest runs them side by side; the scan with the
# printer's real waits (about 40 s) is labelled "slow" to be run or left out
# on its own (ctest -L slow / -LE slow).
set_property(TEST test_escl APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=EsclHttp.*:EsclDevices.*")
add_test(NAME test_escl_jobs COMMAND test_escl --gtest_filter=EsclJobs.*)
add_test(NAME test_escl_airscan COMMAND test_escl --gtest_filter=AirscanClient.*:-AirscanClient.WaitsOutThePrintersRealTiming)
# The clients people carry, replayed with the printer's waits and their
# timeouts cut to a fifth (about a minute each, side by side).
add_test(NAME test_escl_clients COMMAND test_escl --gtest_filter=AsTheyAre/EsclClients.*:-*/NAPS2)
add_test(NAME test_escl_clients_patient COMMAND test_escl --gtest_filter=AsTheyAre/EsclClients.*/NAPS2)
# Three hundred jobs with the printer's waits cut short (about a minute).
add_test(NAME test_escl_soak COMMAND test_escl --gtest_filter=EsclSoak.*)
set_tests_properties(test_escl_soak PROPERTIES
  LABELS "escl;usbmtp;soak" TIMEOUT 300 SKIP_RETURN_CODE 77 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
add_test(NAME test_escl_real_waits COMMAND test_escl --gtest_filter=AirscanClient.WaitsOutThePrintersRealTiming)
set_tests_properties(test_escl_jobs test_escl_airscan test_escl_clients test_escl_clients_patient PROPERTIES
  LABELS "escl;usbmtp" TIMEOUT 300 SKIP_RETURN_CODE 77 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
set_tests_properties(test_escl_real_waits PROPERTIES
  LABELS "escl;usbmtp;slow" TIMEOUT 240 SKIP_RETURN_CODE 77 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
# Discovery through Avahi in a network namespace of the test's own: needs
# root, skipped (77) without it unless the test command says it provides it.
add_test(NAME test_escl_discovery COMMAND test_escl --gtest_filter=EsclDiscovery.*)
add_test(NAME test_escl_netns COMMAND test_escl --gtest_filter=EsclNetns.*)
add_test(NAME test_escl_local_users COMMAND test_escl --gtest_filter=EsclLocalUsers.*)
set_tests_properties(test_escl_discovery test_escl_netns test_escl_local_users PROPERTIES
  LABELS "escl;usbmtp;root" TIMEOUT 240 SKIP_RETURN_CODE 77 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The service's own page in Debian's Chromium through its WebDriver
# (chromium, chromium-driver, python3-selenium), headless.
find_program(PELORIN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(PELORIN_PYTHON3 AND EXISTS /usr/bin/chromium AND EXISTS /usr/bin/chromedriver)
  execute_process(COMMAND ${PELORIN_PYTHON3} -c "import selenium" RESULT_VARIABLE PELORIN_NO_SELENIUM
    OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT PELORIN_PYTHON3 OR PELORIN_NO_SELENIUM OR NOT EXISTS /usr/bin/chromium OR NOT EXISTS /usr/bin/chromedriver)
  message(STATUS "escl: chromium, chromium-driver or python3-selenium missing, the browser tests are not built")
  return()
endif()
usbmtp_add_test(test_escl_browser test_escl_browser.cpp support/escltest.cpp support/escltest.h
  support/sanetest.cpp support/sanetest.h LIBS JPEG::JPEG LABELS "escl;browser" TIMEOUT 300)
add_dependencies(test_escl_browser pelorin-escl sane_pelorin)
target_compile_definitions(test_escl_browser PRIVATE
  PELORIN_ESCL_EXE="$<TARGET_FILE:pelorin-escl>"
  SANE_BACKEND_DIR="$<TARGET_FILE_DIR:sane_pelorin>"
  PELORIN_PYTHON3="${PELORIN_PYTHON3}"
  BROWSER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/browser/escl_page.py")
