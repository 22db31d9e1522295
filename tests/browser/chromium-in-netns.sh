#!/bin/sh
# Debian's chromium inside the network namespace of process $QS_NETNS_PID, so that the page's
# 127.0.0.1 is the loopback of the service that runs there.
exec nsenter -t "$QS_NETNS_PID" -n -- /usr/bin/chromium "$@"
