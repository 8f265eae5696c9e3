#!/bin/bash
# A network namespace with a TAP device, for trying the host platform's live mode by hand
# (the tests make their own through NetworkNamespace.h). Needs root.
#
#   Tests/EndToEnd/Support/netns.sh up            # prints the namespace's name
#   ip netns exec NAME build/host/Platform/Host/Runner/fwhost live --tap fwtap0 \
#       --station 192.0.2.2 --shell
#   Tests/EndToEnd/Support/netns.sh down NAME
#
# `up [TAP [ADDRESS]]` makes "fwtest-manual-<pid>" with TAP (fwtap0) holding ADDRESS
# (192.0.2.1/24) on the Linux side; only 192.0.2.0/24 and 198.51.100.0/24 are accepted.
# `down NAME` deletes a namespace this script made (names starting "fwtest-manual-").
set -euo pipefail

ip_bounded() { timeout 10 ip "$@"; }

case "${1:-}" in
  up)
    tap=${2:-fwtap0}
    address=${3:-192.0.2.1/24}
    if [[ ! $address =~ ^(192\.0\.2|198\.51\.100)\.[0-9]{1,3}/[0-9]{1,2}$ ]]; then
      echo "netns.sh: $address is outside 192.0.2.0/24 and 198.51.100.0/24" >&2
      exit 2
    fi
    name="fwtest-manual-$$"
    ip_bounded netns add "$name"
    if ! { ip_bounded -n "$name" link set lo up &&
           ip_bounded -n "$name" tuntap add dev "$tap" mode tap &&
           ip_bounded -n "$name" addr add "$address" dev "$tap" &&
           ip_bounded -n "$name" link set "$tap" up; }; then
      ip_bounded netns delete "$name"
      exit 1
    fi
    echo "$name"
    ;;
  down)
    name=${2:?usage: netns.sh down NAME}
    if [[ $name != fwtest-manual-* ]]; then
      echo "netns.sh: $name was not made by this script" >&2
      exit 2
    fi
    ip_bounded netns delete "$name"
    ;;
  *)
    echo "usage: netns.sh up [TAP [ADDRESS]] | down NAME" >&2
    exit 2
    ;;
esac
