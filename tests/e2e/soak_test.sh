#!/usr/bin/env bash
# A minute of scripts/soak: control load with injected faults and a stream
# of DHCP requests through the queue, against the daemon of this build.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root
exec "$LORV_SOURCE_DIR/scripts/soak" 60
