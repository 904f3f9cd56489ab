# The picture converter: every format, size, quality and colour mode, read
# back from the written files (PDF pages through poppler's tools).
pelorin_add_test(test_cfilectrl test_cfilectrl.cpp LABELS converter)
