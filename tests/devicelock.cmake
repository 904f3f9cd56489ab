# The lock that gives a printer to one program at a time.
pelorin_add_test(test_devicelock test_devicelock.cpp)
