#!/usr/bin/env bash
# Builds the release service and measures it side by side with reference programs on this machine, in one
# run: each comparison alternates reference and service over several rounds and reports medians and the
# ratio. Prints the table and rewrites BENCHMARKS.md.
#
# Usage: bench/run.sh            (as root or with sudo: installs nginx, wrk and h2load with apt-get)
# Environment: VARNU_BENCH_ROUNDS (default 3), VARNU_BENCH_SECONDS (load duration, default 10),
#              VARNU_BENCH_BUILD_DIR (default build/bench), VARNU_BUILD_JOBS (default 2).
#
# Everything goes to 127.0.0.1 only. The service listens on the fixed port 48732, which other test runs may
# hold: the script waits (bounded) until it is free before starting the service.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VARNU_BENCH_BUILD_DIR:-$source_dir/build/bench}
rounds=${VARNU_BENCH_ROUNDS:-3}
seconds=${VARNU_BENCH_SECONDS:-10}
jobs=${VARNU_BUILD_JOBS:-2}
command_line="bench/run.sh${*:+ $*}"
service_port=48732
nginx_port=48733     # HTTP/1.x
nginx_h2_port=48734  # HTTP/2 cleartext, prior knowledge
port_wait_limit=300  # seconds

log() { printf '\n==== %s\n' "$*" >&2; }
die() { printf 'bench/run.sh: %s\n' "$*" >&2; exit 1; }
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# ---- packages and build -------------------------------------------------------------------------------------
log "Packages"
"$source_dir/scripts/install-deps.sh"
bench_packages=(nginx-light wrk nghttp2-client openssl procps iproute2 util-linux)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" ||
    { "${sudo_cmd[@]}" apt-get update -q && "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; }
fi

log "Release build ($build_dir)"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNU_BUILD_TESTS=OFF \
  -DVARNU_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" --parallel "$jobs" --target VarnuClientHelperServiceForBenchmarks varnu_bench_child \
  varnu_bench_driver varnu_micro_benchmarks
service="$build_dir/bench/service/VarnuClientHelperService"
child="$build_dir/bench/varnu_bench_child"
driver="$build_dir/bench/varnu_bench_driver"
micro="$build_dir/bench/varnu_micro_benchmarks"
digest=$(sha256sum "$child" | cut -d' ' -f1)
io_threads=$(nproc)  # the service runs one I/O thread per logical processor

work=$(mktemp -d /tmp/varnu-bench.XXXXXX)
service_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- service and nginx ----------------------------------------------------------------------------------------
port_busy() { [[ -n $(ss -Htln "sport = :$1" 2>/dev/null) ]]; }

wait_port_free() {
  local waited=0
  while port_busy "$service_port"; do
    ((waited == 0)) && echo "port $service_port is in use (another test run?); waiting up to ${port_wait_limit}s" >&2
    ((waited >= port_wait_limit)) && die "port $service_port still in use after ${port_wait_limit}s"
    sleep 1
    waited=$((waited + 1))
  done
}

# Another test run may take the port between the wait and the bind: then the service ends at once, and the
# wait starts again (a few times).
start_service() {
  local attempt
  for attempt in 1 2 3 4 5; do
    wait_port_free
    : >"$work/service.err"
    "$service" 2>>"$work/service.err" &
    service_pid=$!
    for _ in $(seq 100); do
      if [[ $(curl -s --max-time 1 "http://127.0.0.1:$service_port/ping" 2>/dev/null) == "$digest" ]]; then return 0; fi
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$service_pid" 2>/dev/null; then
      stop_service
      die "the service on port $service_port does not answer with the benchmark digest"
    fi
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
    echo "the service could not start (attempt $attempt): $(cat "$work/service.err")" >&2
    sleep 2
  done
  die "the service could not take port $service_port"
}

stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

start_nginx() {
  mkdir -p "$work/nginx/logs"
  # Same body and Content-Type as the service's ping reply; as many workers as the service has I/O threads;
  # no access log; keep-alive connections never closed after a request count.
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $io_threads;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 10000; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ping { default_type text/plain; charset utf-8; return 200 "$digest"; }
  }
  server {
    listen 127.0.0.1:$nginx_h2_port http2;
    location = /ping { default_type text/plain; charset utf-8; return 200 "$digest"; }
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    [[ $(curl -s --max-time 1 "http://127.0.0.1:$nginx_port/ping" 2>/dev/null) == "$digest" ]] && return 0
    sleep 0.1
  done
  die "nginx does not answer on port $nginx_port"
}

# ---- helpers ------------------------------------------------------------------------------------------------------
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# wrk prints latencies as 812.00us, 1.20ms or 1.01s: in milliseconds.
to_ms() { awk '{v = $1; if (v ~ /us$/) {sub(/us$/, "", v); print v / 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v); print v + 0} else if (v ~ /s$/) {sub(/s$/, "", v); print v * 1000}}'; }
field() { awk -v key="$1" '$1 == key {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "nan"; else printf "%.3f", a / b}'; }
check() { awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN {ok = (op == ">=") ? v >= t : (op == "<=") ? v <= t : (op == "<") ? v < t : 0; print ok ? "met" : "NOT met"}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

rows=()     # table rows, markdown
details=()  # per-round lines
add_row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 | $7 |"); printf '%-44s ref %-14s svc %-14s ratio %-7s target %-10s %-8s load %s\n' "$@" >&2; }
note() { details+=("$*"); echo "  $*" >&2; }
# Runs a driver command, appends the figure named <key> to <file> and notes it in µs.
record_figure() {  # record_figure <file> <key> <label> <command>...
  local file=$1 key=$2 label=$3
  shift 3
  "$@" | field "$key" >>"$file"
  note "$label: $(tail -1 "$file") us"
}

# Runs the reference or the service first, turn about, for each round.
alternate() {  # alternate <round> <reference function> <service function>
  if (($1 % 2)); then "$2"; "$3"; else "$3"; "$2"; fi
}

start_nginx
start_service

# ---- 1. ping over HTTP/1.1 keep-alive (wrk) -----------------------------------------------------------------
log "ping, HTTP/1.1 keep-alive: wrk, 64 connections, ${seconds}s, $rounds rounds"
load=$(load_average)
: >"$work/h1.ref"; : >"$work/h1.svc"
wrk_ping() {  # wrk_ping <port> <out> [extra wrk args]
  local port=$1 out=$2; shift 2
  local text rps p50 p90 p99 errors
  text=$(wrk -t2 -c64 -d"${seconds}s" --latency -H "Host: 127.0.0.1" "$@" "http://127.0.0.1:$port/ping")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$text")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$text" | to_ms)
  p90=$(awk '$1 == "90%" {print $2}' <<<"$text" | to_ms)
  p99=$(awk '$1 == "99%" {print $2}' <<<"$text" | to_ms)
  errors=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' <<<"$text")
  echo "$rps $p99 $p50 $p90" >>"$out"
  note "port $port: $rps req/s, p50 ${p50} ms, p90 ${p90} ms, p99 ${p99} ms ${errors}"
}
h1_ref() { wrk_ping "$nginx_port" "$work/h1.ref"; }
h1_svc() { wrk_ping "$service_port" "$work/h1.svc"; }
# nginx measured a second time in each round: how far two measurements of one server differ here (A/A).
h1_ref_again() { wrk_ping "$nginx_port" "$work/h1.ref2"; }
: >"$work/h1.ref2"
for r in $(seq "$rounds"); do alternate "$r" h1_ref h1_svc; h1_ref_again; done
ref_rps=$(cut -d' ' -f1 "$work/h1.ref" | median); svc_rps=$(cut -d' ' -f1 "$work/h1.svc" | median)
ref_p99=$(cut -d' ' -f2 "$work/h1.ref" | median); svc_p99=$(cut -d' ' -f2 "$work/h1.svc" | median)
r=$(ratio "$svc_rps" "$ref_rps")
add_row "ping HTTP/1.1 keep-alive, req/s (wrk -c64)" "$ref_rps" "$svc_rps" "$r" ">= 1" "$(check "$r" ">=" 1)" "$load"
r=$(ratio "$svc_p99" "$ref_p99")
add_row "ping HTTP/1.1 keep-alive, p99 ms (wrk -c64)" "$ref_p99" "$svc_p99" "$r" "<= 1" "$(check "$r" "<=" 1)" "$load"
# The rest of the spread: how the typical request and the slow tenth fare.
h1_latency_row() {  # h1_latency_row <column of h1.ref and h1.svc> <percentile name>
  local ref svc
  ref=$(cut -d' ' -f"$1" "$work/h1.ref" | median); svc=$(cut -d' ' -f"$1" "$work/h1.svc" | median)
  add_row "ping HTTP/1.1 keep-alive, $2 ms (wrk -c64)" "$ref" "$svc" "$(ratio "$svc" "$ref")" "(info)" "-" "$load"
}
h1_latency_row 3 p50
h1_latency_row 4 p90
# The same figures for nginx against itself, and each round's ratios, show what difference is noise.
round_ratios() {  # round_ratios <column> <file>: that column of <file> over the same of h1.ref, round by round
  paste -d' ' <(cut -d' ' -f"$1" "$2") <(cut -d' ' -f"$1" "$work/h1.ref") | awk '{printf "%.3f ", $1 / $2}'
}
h1_against_itself_row() {  # h1_against_itself_row <column of h1.ref and h1.ref2> <figure name>
  local ref again
  ref=$(cut -d' ' -f"$1" "$work/h1.ref" | median); again=$(cut -d' ' -f"$1" "$work/h1.ref2" | median)
  add_row "ping HTTP/1.1 keep-alive, nginx against itself, $2 (second nginx round in the service column)" \
    "$ref" "$again" "$(ratio "$again" "$ref")" "(info)" "-" "$load"
  note "HTTP/1.1 keep-alive $2, ratio in each round: service/nginx $(round_ratios "$1" "$work/h1.svc")-" \
    "nginx/nginx $(round_ratios "$1" "$work/h1.ref2")"
}
h1_against_itself_row 1 "req/s"
h1_against_itself_row 2 "p99 ms"

# ---- 2. ping over HTTP/2 cleartext (h2load) -------------------------------------------------------------------
log "ping, HTTP/2 prior knowledge: h2load, 64 connections x 10 streams, ${seconds}s, $rounds rounds"
load=$(load_average)
: >"$work/h2.ref"; : >"$work/h2.svc"
h2_ping() {  # h2_ping <port> <out>
  local text rps failed
  text=$(h2load -c64 -m10 -t2 -D"$seconds" "http://127.0.0.1:$1/ping")
  rps=$(awk '/^finished in/ {print $4}' <<<"$text")
  failed=$(awk '/^requests:/ {print $10, $11, $12, $13}' <<<"$text")
  echo "$rps" >>"$2"
  note "port $1: $rps req/s ($failed)"
}
h2_ref() { h2_ping "$nginx_h2_port" "$work/h2.ref"; }
h2_svc() { h2_ping "$service_port" "$work/h2.svc"; }
for r in $(seq "$rounds"); do alternate "$r" h2_ref h2_svc; done
ref=$(median <"$work/h2.ref"); svc=$(median <"$work/h2.svc"); r=$(ratio "$svc" "$ref")
add_row "ping HTTP/2 h2c, req/s (h2load -c64 -m10)" "$ref" "$svc" "$r" ">= 1" "$(check "$r" ">=" 1)" "$load"

# ---- 3. ping with a new connection per request (wrk, Connection: close) --------------------------------------
log "ping, a new connection per request: wrk with Connection: close, 64 at once, ${seconds}s, $rounds rounds"
load=$(load_average)
: >"$work/nc.ref"; : >"$work/nc.svc"
nc_ref() { wrk_ping "$nginx_port" "$work/nc.ref" -H "Connection: close"; }
nc_svc() { wrk_ping "$service_port" "$work/nc.svc" -H "Connection: close"; }
for r in $(seq "$rounds"); do alternate "$r" nc_ref nc_svc; done
ref=$(cut -d' ' -f1 "$work/nc.ref" | median); svc=$(cut -d' ' -f1 "$work/nc.svc" | median); r=$(ratio "$svc" "$ref")
add_row "ping, new connection per request, req/s" "$ref" "$svc" "$r" ">= 0.9" "$(check "$r" ">=" 0.9)" "$load"

# ---- 4. hashing in start: 1 GiB of random bytes, in the page cache -------------------------------------------
log "start hashing a 1 GiB file vs openssl dgst -sha256, $rounds rounds"
head -c 1G /dev/urandom >"$work/random1"
head -c 1G /dev/urandom >"$work/random2"
cat "$work/random1" "$work/random2" >/dev/null  # into the page cache
load=$(load_average)
: >"$work/hash.ref"; : >"$work/hash.svc"; : >"$work/hashcpu.ref"; : >"$work/hashcpu.svc"
: >"$work/loop4096"; : >"$work/loop8192"; : >"$work/loop16384"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hash_ref() {
  local text
  text=$("$driver" cpu-of openssl dgst -sha256 "$work/random1")
  awk -v s="$(field wall_s <<<"$text")" 'BEGIN {printf "%.4f\n", 1024 / s}' >>"$work/hash.ref"
  field cpu_s <<<"$text" >>"$work/hashcpu.ref"
  note "openssl dgst: $(tail -1 "$work/hash.ref") MiB/s, $(tail -1 "$work/hashcpu.ref") CPU s"
}
hash_svc() {
  local text s before after
  before=$(cpu_ticks "$service_pid")
  text=$("$driver" start-timed "$service_port" "$work/random1" 1)
  after=$(cpu_ticks "$service_pid")
  s=$(field seconds <<<"$text")
  grep -q "is: $(sha256sum "$work/random1" | cut -c1-64)\." <<<"$text" || die "start did not answer the file's digest: $text"
  awk -v s="$s" 'BEGIN {printf "%.4f\n", 1024 / s}' >>"$work/hash.svc"
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f\n", t / hz}' >>"$work/hashcpu.svc"
  note "service start: $(tail -1 "$work/hash.svc") MiB/s, $(tail -1 "$work/hashcpu.svc") CPU s (service process)"
}
# The bare loop in a process of its own, to tell what the read size costs apart from the service.
hash_loops() {
  local size _
  for _ in 1 2; do
    for size in 4096 8192 16384; do
      "$driver" hash-loop "$work/random1" "$size" | field cpu_s >>"$work/loop$size"
    done
  done
  note "bare loop, CPU s: 4096-byte reads $(tail -2 "$work/loop4096" | xargs), 8192: $(tail -2 "$work/loop8192" | xargs), 16384: $(tail -2 "$work/loop16384" | xargs)"
}
hash_ref  # warm-up, not counted
: >"$work/hash.ref"; : >"$work/hashcpu.ref"
for r in $(seq $((rounds + 2))); do alternate "$r" hash_ref hash_svc; hash_loops; done
ref=$(median <"$work/hash.ref"); svc=$(median <"$work/hash.svc"); r=$(ratio "$svc" "$ref")
add_row "start hashing 1 GiB, MiB/s, request to reply" "$ref" "$svc" "$r" ">= 0.95" "$(check "$r" ">=" 0.95)" "$load"
ref=$(median <"$work/hashcpu.ref"); svc=$(median <"$work/hashcpu.svc"); r=$(ratio "$ref" "$svc")
add_row "start hashing 1 GiB, CPU s (ratio: throughput per CPU s)" "$ref" "$svc" "$r" "(info)" "-" "$load"
for size in 4096 8192 16384; do
  loop=$(median <"$work/loop$size"); r=$(ratio "$ref" "$loop")
  add_row "bare C++ loop, $size-byte reads, CPU s (ratio as above)" "$ref" "$loop" "$r" "(info)" "-" "$load"
done

# ---- 5. ping latency while two starts hash 1 GiB files -------------------------------------------------------
log "ping p99 while two starts hash 1 GiB files, $rounds rounds"
load=$(load_average)
: >"$work/busy.svc"
for r in $(seq "$rounds"); do
  text=$("$driver" ping-during-starts "$service_port" "$work/random1" "$work/random2" 500)
  echo "$(field p99_us <<<"$text")" >>"$work/busy.svc"
  note "pings $(field count <<<"$text"): p50 $(field p50_us <<<"$text") us, p99 $(field p99_us <<<"$text") us, max $(field max_us <<<"$text") us; starts took $(field start1_s <<<"$text") s and $(field start2_s <<<"$text") s"
done
svc=$(awk '{print $1 / 1000}' "$work/busy.svc" | median)
add_row "ping p99 ms during two 1 GiB starts" "-" "$svc" "-" "< 5 ms" "$(check "$svc" "<" 5)" "$load"

# ---- 6. launch: verified start of a small program ------------------------------------------------------------
log "launch: verified start vs hashing + posix_spawn in C++, 200 starts x $rounds rounds"
load=$(load_average)
: >"$work/launch.ref"; : >"$work/launch.svc"; : >"$work/launch.ref.p10"; : >"$work/launch.svc.p10"
# Median and fastest tenth: a start during which a woken thread had to wait for a CPU is slower by a
# scheduling slice (about 1.5 ms here); the fastest tenth shows the starts that did not.
launch_series() {  # launch_series <file> <label> <driver arguments>...: median to <file>, p10 to <file>.p10
  local file=$1 label=$2 text
  shift 2
  text=$("$driver" "$@")
  field median_us <<<"$text" >>"$file"; field p10_us <<<"$text" >>"$file.p10"
  note "$label: median $(field median_us <<<"$text") us, p10 $(field p10_us <<<"$text") us"
}
launch_ref() { launch_series "$work/launch.ref" "hash + posix_spawn" launch-reference "$child" quick 200; }
launch_svc() { launch_series "$work/launch.svc" "service start" launch "$service_port" "$child" quick 200; }
# What a launch must do besides, in the same C++ loop: standard error on a pipe, handed to a waiting reader.
: >"$work/launch.piped"
launch_piped() { record_figure "$work/launch.piped" median_us "hash + pipe + posix_spawn + hand-over to a reader thread" "$driver" launch-reference-piped "$child" quick 200; }
# The bare loop's work done on a worker thread that each launch is handed to and back, as blocking work must
# be kept off the threads that serve connections: what that rule alone costs, with no HTTP, pipe or capture.
: >"$work/launch.handed"
launch_handed() { record_figure "$work/launch.handed" median_us "hash + posix_spawn on a worker thread, handed over and back" "$driver" launch-reference-handed "$child" quick 200; }
# What every start costs before any launch: the same request for a file of the child's size that the service
# refuses (HTTP, hand-over to the blocking pool and back, hashing).
refused_file="$work/refused-child"
cp "$child" "$refused_file"
last_byte=$(tail -c 1 "$child" | od -An -tu1 | tr -d ' ')
# shellcheck disable=SC2059  # the format is the octal escape of the changed last byte
printf "\\$(printf %03o $(((last_byte + 1) % 256)))" |
  dd of="$refused_file" bs=1 seek=$(($(stat -c %s "$child") - 1)) conv=notrunc status=none
cmp -s "$child" "$refused_file" && die "the refused copy of the child did not change"
: >"$work/launch.refused"
launch_refused() { record_figure "$work/launch.refused" median_us "refused start of a same-size file" "$driver" refused "$service_port" "$refused_file" 200; }
for r in $(seq "$rounds"); do alternate "$r" launch_ref launch_svc; launch_piped; launch_handed; launch_refused; done
ref=$(median <"$work/launch.ref"); svc=$(median <"$work/launch.svc"); r=$(ratio "$svc" "$ref")
add_row "launch, median us per start" "$ref" "$svc" "$r" "<= 1.3" "$(check "$r" "<=" 1.3)" "$load"
piped=$(median <"$work/launch.piped"); r=$(ratio "$piped" "$ref")
add_row "launch reference + pipe + reader thread, us" "$ref" "$piped" "$r" "(info)" "-" "$load"
handed=$(median <"$work/launch.handed"); r=$(ratio "$handed" "$ref")
add_row "launch reference on a worker thread, handed over and back, us" "$ref" "$handed" "$r" "(info)" "-" "$load"
# The service against the loop bound by the same hand-overs: what the service adds to the cost of that rule.
r=$(ratio "$svc" "$handed")
add_row "launch against the reference handed over and back, us" "$handed" "$svc" "$r" "(info)" "-" "$load"
refused=$(median <"$work/launch.refused"); r=$(ratio "$refused" "$ref")
add_row "refused start of a same-size file, us (every start's floor)" "$ref" "$refused" "$r" "(info)" "-" "$load"
ref=$(median <"$work/launch.ref.p10"); svc=$(median <"$work/launch.svc.p10"); r=$(ratio "$svc" "$ref")
add_row "launch, fastest tenth (p10), us" "$ref" "$svc" "$r" "(info)" "-" "$load"

# The same starts with the service, the client and the reference all on one CPU: then no hand-over from one
# thread to another has to wake the other CPU. Fastest tenth, as the row above.
log "launch on one CPU: the same, everything pinned to CPU $((io_threads - 1)), $rounds rounds"
: >"$work/launch.ref.pinned"; : >"$work/launch.svc.pinned"
pinned_cpu=$((io_threads - 1))
launch_ref_pinned() { record_figure "$work/launch.ref.pinned" p10_us "on one CPU, hash + posix_spawn, p10" taskset -c "$pinned_cpu" "$driver" launch-reference "$child" quick 200; }
launch_svc_pinned() { record_figure "$work/launch.svc.pinned" p10_us "on one CPU, service start, p10" taskset -c "$pinned_cpu" "$driver" launch "$service_port" "$child" quick 200; }
# Sets the CPUs of every thread of the service; a capture thread ending meanwhile fails one attempt.
set_service_cpus() {
  local attempt
  for attempt in 1 2 3 4 5; do
    taskset -a -p -c "$1" "$service_pid" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  die "could not set the CPUs of the service's threads to $1"
}
set_service_cpus "$pinned_cpu"
for r in $(seq "$rounds"); do alternate "$r" launch_ref_pinned launch_svc_pinned; done
set_service_cpus "0-$((io_threads - 1))"
ref=$(median <"$work/launch.ref.pinned"); svc=$(median <"$work/launch.svc.pinned"); r=$(ratio "$svc" "$ref")
add_row "launch on one CPU, fastest tenth (p10), us" "$ref" "$svc" "$r" "(info)" "-" "$(load_average)"

# What one hand-over of work between two threads costs on this machine: both threads on one CPU, against a
# hand-over to a thread on the other CPU after it has gone idle (as between two starts). A start makes four.
if ((io_threads > 1)); then
  log "machine: hand-over between two threads, on one CPU vs to the other, idle CPU, $rounds rounds"
  : >"$work/handover.same"; : >"$work/handover.other"
  handover_same() { record_figure "$work/handover.same" median_us "hand-over on one CPU" "$driver" handover 0 0 2000; }
  handover_other() { record_figure "$work/handover.other" median_us "hand-over to the other, idle CPU" "$driver" handover 0 1 2000; }
  load=$(load_average)
  for r in $(seq "$rounds"); do alternate "$r" handover_same handover_other; done
  same=$(median <"$work/handover.same"); other=$(median <"$work/handover.other"); r=$(ratio "$other" "$same")
  add_row "machine: thread hand-over, us (one CPU / to the other, idle CPU)" "$same" "$other" "$r" "(info)" "-" "$load"
fi

# ---- 7. capture: 1,000,000 lines of 100 bytes on standard error ----------------------------------------------
log "capture: 1,000,000 lines of 100 bytes, service vs cat > /dev/null, $rounds rounds"
lines=1000000
# /logs separates its entries, each ending with LF, by one more LF.
"$child" "expect:$((lines - 99)):$lines" | awk 'NR > 1 {print ""} {print}' >"$work/expected.log"
load=$(load_average)
: >"$work/cap.ref"; : >"$work/cap.svc"
lost=0
cap_ref() {
  rm -f "$work/ref.ns"
  "$child" "lines:$lines:$work/ref.ns" 2>&1 >/dev/null | cat >/dev/null
  awk '{print $1 / 1e9}' "$work/ref.ns" >>"$work/cap.ref"
  note "child into cat: $(tail -1 "$work/cap.ref") s"
}
cap_svc() {
  rm -f "$work/svc.ns"
  local reply
  reply=$(curl -s --max-time 30 -H 'Content-Type: application/json' \
    -d "{\"path\": \"$child\", \"arg\": \"lines:$lines:$work/svc.ns\"}" "http://127.0.0.1:$service_port/start")
  [[ -z "$reply" ]] || die "start refused the child: $reply"
  for _ in $(seq 600); do [[ -s "$work/svc.ns" ]] && break; sleep 0.1; done
  [[ -s "$work/svc.ns" ]] || die "the captured child did not finish in 60 s"
  awk '{print $1 / 1e9}' "$work/svc.ns" >>"$work/cap.svc"
  # The capture may still be reading the pipe's last bytes: wait (bounded) for the last line.
  for _ in $(seq 100); do
    curl -s "http://127.0.0.1:$service_port/logs" >"$work/got.log"
    cmp -s "$work/got.log" "$work/expected.log" && break
    sleep 0.1
  done
  if cmp -s "$work/got.log" "$work/expected.log"; then
    note "child captured by the service: $(tail -1 "$work/cap.svc") s; /logs holds exactly the last 100 lines written"
  else
    lost=1
    note "child captured by the service: $(tail -1 "$work/cap.svc") s; /logs DIFFERS from the last 100 lines written"
  fi
}
for r in $(seq "$rounds"); do alternate "$r" cap_ref cap_svc; done
ref=$(median <"$work/cap.ref"); svc=$(median <"$work/cap.svc"); r=$(ratio "$svc" "$ref")
add_row "capture 1M lines, child run time s" "$ref" "$svc" "$r" "<= 1.2" "$(check "$r" "<=" 1.2)" "$load"
add_row "capture: last 100 lines in /logs exact" "-" "$( ((lost)) && echo no || echo yes)" "-" "yes" "$( ((lost)) && echo "NOT met" || echo met)" "$load"

# ---- 8. memory ---------------------------------------------------------------------------------------------------
log "memory: resident size idle and with 5,000 idle keep-alive connections"
stop_service
start_service
sleep 1
load=$(load_average)
idle=$(rss_kib "$service_pid")
add_row "RSS idle after start-up, MiB" "-" "$(awk -v k="$idle" 'BEGIN {printf "%.1f", k / 1024}')" "-" "< 8" \
  "$(check "$idle" "<" 8192)" "$load"
mkfifo "$work/hold.in"
"$driver" hold "$service_port" 5000 <"$work/hold.in" >"$work/hold.out" &
hold_pid=$!
exec 9>"$work/hold.in"
for _ in $(seq 600); do grep -q '^ready' "$work/hold.out" && break; sleep 0.1; done
grep -q '^ready 5000' "$work/hold.out" || die "could not open 5,000 connections"
sleep 1
held=$(rss_kib "$service_pid")
exec 9>&-
wait "$hold_pid" || true
add_row "RSS with 5,000 idle keep-alive connections, MiB" "-" "$(awk -v k="$held" 'BEGIN {printf "%.1f", k / 1024}')" "-" \
  "< 64" "$(check "$held" "<" 65536)" "$load"
stop_service

# ---- 9. micro-benchmarks -------------------------------------------------------------------------------------------
log "micro-benchmarks"
load=$(load_average)
"$micro" --benchmark_min_time=0.3 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=console 2>/dev/null | grep -E '_median|^Benchmark|^---' >"$work/micro.txt" || true
cat "$work/micro.txt" >&2

# ---- report ----------------------------------------------------------------------------------------------------
table=$(
  echo "| Comparison | Reference (median) | Service (median) | Ratio service/reference | Target | Result | Load average (1, 5, 15 min) |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo "| All rows: load generator (wrk, h2load, timing driver) and server share the same $(nproc) cores | | | | | | |"
)
echo
echo "$table"

{
  echo "# Benchmarks"
  echo
  echo "Generated by \`$command_line\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) logical processors"
  echo "($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), Linux $(uname -r), $rounds rounds per comparison,"
  echo "reference and service alternated, medians shown. The machine is shared with other builds and tests, so"
  echo "absolute figures drift: the ratios, measured in the same run, are what count."
  echo
  echo "**Load generator and server share the same $(nproc) cores** (wrk, h2load and the timing driver run"
  echo "beside the server they measure). nginx $(nginx -v 2>&1 | sed 's|.*/||') answers the same 64-byte body with the same"
  echo "Content-Type, with $io_threads workers (the service's I/O thread count) and no access log. A new"
  echo "connection per request is measured with wrk sending \`Connection: close\`: each reply ends its connection"
  echo "and wrk opens the next one."
  echo
  echo "$table"
  echo
  echo "How each comparison is timed:"
  echo
  echo "- HTTP/1.1 keep-alive latency: wrk's p50, p90 and p99 over every request of a round, then the median over"
  echo "  the rounds. Each round also measures nginx a second time: the rows \"nginx against itself\" compare"
  echo "  those measurements with nginx's first ones, the difference that two measurements of one server show here."
  echo "- Hashing: \`POST /start\` of a 1 GiB random file (refused: not the allowed digest), request to reply, against"
  echo "  \`openssl dgst -sha256\` over the same file; both after the file is in the page cache."
  echo "- Responsiveness: one connection sends \`GET /ping\` every 0.5 ms while two \`POST /start\` on two other"
  echo "  connections hash two 1 GiB files at the same time; p99 of those pings."
  echo "- Launch: \`POST /start\` of a small program that exits at once (verified, then created), request to reply,"
  echo "  an untimed \`POST /stop\` between two; against a C++ loop that hashes the same file with the service's"
  echo "  read size and creates it with \`posix_spawn\`. An extra row adds to that loop what a launch must do"
  echo "  besides (standard error on a pipe, handed to a waiting thread that reads it); another runs the loop's"
  echo "  hashing and \`posix_spawn\` on a worker thread that each launch is handed to and back, as blocking work is"
  echo "  kept off the threads that serve connections (no HTTP, pipe or capture), and the row after it compares the"
  echo "  service's starts with that loop; another times starts of a file of the same size that the service"
  echo "  refuses: what every start costs before any launch. The two p10"
  echo "  rows give the fastest tenth of the same starts, then of starts with the service, the client and the loop"
  echo "  all pinned to one CPU (\`taskset\`), where no hand-over between threads has to wake the other CPU."
  echo "- Thread hand-over (a property of the machine, no service involved): two threads pass a turn to each other"
  echo "  through a mutex and condition variable, 2,000 round trips, each after a 200 µs pause; half a round trip,"
  echo "  with both threads pinned to one CPU (left) and to two CPUs (right), where the pause lets the receiving"
  echo "  CPU go idle as it does between two starts."
  echo "- Capture: the child writes 1,000,000 lines of 100 bytes to standard error, one write per line, and times"
  echo "  itself; started by the service (which captures) or with its standard error piped into \`cat > /dev/null\`."
  echo "  \`/logs\` is then compared byte for byte with the last 100 lines written."
  echo "- Memory: VmRSS of the service one second after start-up, then with 5,000 connections that each sent one"
  echo "  \`GET /ping\` and stay open."
  echo
  cat "$source_dir/bench/profiling.md"
  echo
  echo "## Micro-benchmarks (Google Benchmark, medians of 3 repetitions)"
  echo
  echo '```'
  cat "$work/micro.txt"
  echo '```'
  echo
  echo "## Rounds"
  echo
  printf -- '- %s\n' "${details[@]}"
} >"$source_dir/BENCHMARKS.md"
echo
echo "Wrote $source_dir/BENCHMARKS.md"
