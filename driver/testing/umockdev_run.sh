#!/bin/sh
# Runs a test program under umockdev's preload library, which shows libudev
# the test bed's sysfs tree and uevents. A sanitizer's runtime is then not
# the first library loaded, which ASan accepts when told so.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
