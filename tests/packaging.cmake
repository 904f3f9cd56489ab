# The Debian package, built with cpack from this tree and checked from the
# outside. Only in the normal build: the package is made from that one, and
# a sanitizer build would pull the sanitizer runtimes into its dependencies.
if(NOT PELORIN_SANITIZE)
  # The SANE backend goes into the package where it is built.
  if(TARGET sane_pelorin)
    set(pelorin_package_sane_dir ${PELORIN_SANE_BACKEND_DIR})
  else()
    set(pelorin_package_sane_dir -)
  endif()
  # So does the network scanner service.
  if(TARGET pelorin-escl)
    set(pelorin_package_escl yes)
  else()
    set(pelorin_package_escl -)
  endif()
  add_test(NAME packaging
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_packaging.sh
      ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${PELORIN_APP_ID} ${PELORIN_PACKAGE_PREFIX}
      ${PELORIN_INSTALL_DIR} ${pelorin_package_sane_dir} ${pelorin_package_escl})
  set_tests_properties(packaging PROPERTIES LABELS packaging TIMEOUT 300)
  # The source package (debian/), built as Debian builds it, against that one.
  if(TARGET sane_pelorin AND TARGET pelorin-escl)
    add_test(NAME packaging_source
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_source_package.sh
        ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
    set_tests_properties(packaging_source PROPERTIES LABELS packaging TIMEOUT 900)
  endif()
endif()
