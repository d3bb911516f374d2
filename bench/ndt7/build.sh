#!/usr/bin/env bash
# Builds the benchmark's programs into OUT (default bench/out/ndt7), optimised:
# ndt7_tool (our server and client) and delayline (the router's delay line).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/bench/out/ndt7}
mkdir -p "$out/gen"
sed -e 's/@LUMORA_PROFILE@/bench/' -e 's#@LUMORA_SERVER_BASE@#https://127.0.0.1:8443#' \
    -e 's#@LUMORA_LOCATE_URL@##' -e 's/@LUMORA_ECHO_HOST@/127.0.0.1/' \
    -e 's/@LUMORA_SPEEDTEST_NOTICE@//' -e 's/@LUMORA_LOOPBACK_ONLY@/0/' \
    -e 's/@PROJECT_VERSION@/0.1.0/' "$root/src/build_config.h.in" > "$out/gen/build_config.h"
srcs=(
  "$root/bench/ndt7/ndt7_tool.cpp"
  "$root/src/ndt7/ndt7_protocol.cpp" "$root/src/ndt7/ndt7_client.cpp"
  "$root/src/ndt7/ndt7_client_beast.cpp" "$root/src/platform/http_client_curl.cpp"
  "$root/src/platform/tcp_rtt_linux.cpp"
  "$root/src/platform/text_util.cpp" "$root/src/platform/url.cpp" "$root/src/ndt7/loaded_latency.cpp"
  "$root/service/ndt7/ndt7_server.cpp" "$root/service/ndt7/ndt7_tcpinfo.cpp"
  "$root/service/http/conn_limit.cpp" "$root/service/http/listen.cpp" "$root/service/http/tls_profile.cpp"
  "$root/service/rules/rate_limit.cpp"
)
# One object per source, two compiles at a time, through ccache when there
# is one (which also notices changed headers): a change to one file
# recompiles only that file.
cxx=(g++)
command -v ccache >/dev/null && cxx=(ccache g++)
flags=(-std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -DBOOST_DISABLE_ASSERTS
       -I"$root/src" -I"$root/common" -I"$root/service" -I"$root/service/http" -I"$root/service/rules"
       -I"$root/service/ndt7" -I"$root/service/store" -I"$root/service/dashboard" -I"$out/gen")
mkdir -p "$out/obj"
objs=() pids=()
for s in "${srcs[@]}"; do
  rel=${s#"$root"/}
  o="$out/obj/${rel//\//_}.o"
  objs+=("$o")
  "${cxx[@]}" "${flags[@]}" -c "$s" -o "$o" &
  pids+=($!)
  if ((${#pids[@]} >= 2)); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
"${cxx[@]}" "${objs[@]}" -o "$out/ndt7_tool" -lcurl -lssl -lcrypto -pthread
if [ ! -x "$out/delayline" ] || [ "$root/bench/ndt7/delayline.c" -nt "$out/delayline" ]; then
  gcc -O2 -Wall -o "$out/delayline" "$root/bench/ndt7/delayline.c" -lnetfilter_queue -lnfnetlink
fi
