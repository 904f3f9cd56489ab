# The README's and the docs' "try it" examples, run as written in a fresh
# clone (which scripts/run.sh --demo builds). Only in the normal build: the
# examples build and use their own tree.
if(NOT PELORIN_SANITIZE)
  add_test(NAME docs COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_docs.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs PROPERTIES LABELS docs TIMEOUT 1500 SKIP_RETURN_CODE 77)
endif()
