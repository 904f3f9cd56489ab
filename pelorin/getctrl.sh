#!/bin/bash
# Runs before every opening of the printer-scanner. The default has nothing
# to prepare; a vendor may replace it (for instance to switch the printer's
# USB mode). It must print one line: the program reports what it printed.
echo "getctrl.sh: nothing to prepare"
exit 0
