# Device link on the simulated printer-scanner. One case waits out the
# control script's 10 s bound. The core library is named before the MTP
# library so that the linker resolves its MTP calls from the latter.
pelorin_add_test(test_cmtpctrl test_cmtpctrl.cpp LIBS pelorin_core TIMEOUT 120)
