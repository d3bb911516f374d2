# Sourced by the fuzz scripts: each target and the dictionary it uses.
declare -A LUMORA_FUZZ_DICT=(
  [link_netsh]=tools [link_system_profiler]=tools [link_nmcli]=tools [iw_link]=tools
  [ping]=tools [text_decode]=tools
  [link_evidence]=tools [station_dump]=tools [gateway_route]=tools
  [ndt7_measurement]=json [ndt7_locate]=json [cache_file]=json [registry_reply]=json
  [upload_reply]=json [service_upload]=json [service_vote]=json
  [bssid_path]=http [content_type]=http [http_request]=http
  [dashboard_form]=form [settings]=form [password_hash]=form
  [collector_server]=http [ndt7_server]=http
  [ap_inventory]=csv
)
# Longest input tried: the HTTP targets need room for a body at the limit.
declare -A LUMORA_FUZZ_MAX_LEN=([http_request]=20000 [collector_server]=20000 [ndt7_server]=10000)
LUMORA_FUZZ_TARGETS=$(printf '%s\n' "${!LUMORA_FUZZ_DICT[@]}" | sort)
# The targets that run a whole server (built only with LUMORA_FUZZ_SERVERS=ON).
LUMORA_FUZZ_SERVER_TARGETS="collector_server ndt7_server"
