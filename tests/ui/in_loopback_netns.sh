#!/bin/sh
# Runs a command in a network namespace of its own that has nothing but loopback,
# so that the browser, korvel and korvel-backend of a test cannot reach any other
# address. Needs root or unprivileged user namespaces.
set -eu
inner='ip link set lo up && exec "$@"'
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "$inner" sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c "$inner" sh "$@"
fi
echo "in_loopback_netns: cannot create a network namespace here (needs root or user namespaces)" >&2
exit 1
