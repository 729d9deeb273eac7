#!/usr/bin/env bash
# Measures the engine side by side with peer tools on this machine and prints
# one line per path:
#
#   <path>  tavrin <throughput>  peer <throughput>  peak RSS <MiB>  ratio R goal G
#
# R is the median over interleaved rounds of tavrin's throughput divided by
# the peer's (above 1 tavrin is faster), with the range of the rounds' ratios
# before it; G is the goal. Rows of time (the first sound, wall time; the
# playback chain, CPU time) show times, and R is the peer's over tavrin's. A path measured at several loads gives one value
# per load, separated by "/". Peak RSS is that of the tavrin process of the
# row (the benchmark program, or the server host for the HTTP rows).
#
# It installs the peers it needs (curl, nginx-light, wrk, ffmpeg, time, mpv,
# pulseaudio) when they are missing, builds the engine and the benchmarks in
# Release, and runs within about ten minutes. CI does not run it.
#
# Environment:
#   BUILD_DIR  Release build folder (default: build-release)
#   ROUNDS     interleaved rounds per path (default: 5)
#   JOBS       parallel build jobs (default: nproc)
#   ROWS       the paths to measure, of: cache network http mixer analysis
#              memory start chain (default: all of them)
#   START_ROUNDS, CHAIN_ROUNDS  rounds of the first-sound and chain rows
#              (default: 3 each); CHAIN_SECONDS  the chain's span (default: 20)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${BUILD_DIR:-build-release}
rounds=${ROUNDS:-5}
jobs=${JOBS:-$(nproc)}
rows=${ROWS:-cache network http mixer analysis memory start chain}
began=$(date +%s)

# --- peers and build ---------------------------------------------------------

missing=()
for pkg in curl nginx-light wrk ffmpeg time mpv pulseaudio pulseaudio-utils; do
    if [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" != "install ok installed" ]]; then
        missing+=("$pkg")
    fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
    sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash scripts/install-deps.sh

echo "Building in $build (Release)..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target tavrin bench_cache bench_network bench_http_host bench_mixer \
    bench_analysis bench_long_queue bench_player_pulse tavrin-play >/dev/null

work=$(mktemp -d /tmp/tavrin-bench-XXXXXX)
chmod 755 "$work" # nginx's worker may run as another user
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- numbers ---------------------------------------------------------------

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Per-round ratios of two files of values (one per line, round by round).
ratios() { paste -d' ' "$1" "$2" | awk '$2 > 0 { print $1 / $2 }'; }

# "median" of the ratios and "min-max" range, for one load.
ratio_text() {
    local list
    list=$(ratios "$1" "$2")
    local med min max
    med=$(median <<<"$list")
    min=$(sort -g <<<"$list" | head -1)
    max=$(sort -g <<<"$list" | tail -1)
    printf '%.2f %.2f-%.2f' "$med" "$min" "$max"
}

# The kilobytes of a "Maximum resident set size" file of GNU time, as MiB.
rss_of() { awk '{ printf "%.0f", $1 / 1024 }' "$1"; }

# Prints one table line. Arguments: name, unit, scale (divisor for the
# throughputs shown), goal text, RSS text, then pairs of value files (tavrin,
# peer), one pair per load.
report() {
    local name=$1 unit=$2 scale=$3 goal=$4 rss=$5
    shift 5
    local tavrin="" peer="" ratio="" range=""
    while [[ $# -gt 0 ]]; do
        local t p r
        t=$(median <"$1" | awk -v s="$scale" '{ printf "%.0f", $1 / s }')
        p=$(median <"$2" | awk -v s="$scale" '{ printf "%.0f", $1 / s }')
        read -r r rr <<<"$(ratio_text "$1" "$2")"
        tavrin+="${tavrin:+/}$t"
        peer+="${peer:+/}$p"
        ratio+="${ratio:+/}$r"
        range+="${range:+/}$rr"
        shift 2
    done
    printf '%-62s tavrin %-17s peer %-17s %-10s range %-17s peak RSS %4s MiB  ratio %s goal %s\n' \
        "$name" "$tavrin" "$peer" "$unit" "$range" "$rss" "$ratio" "$goal" | tee -a "$work/table"
}

# Runs `count` rounds of two measurements (each a command that prints one
# value), appending to the two files; which goes first alternates, so that
# neither always meets a machine the other has just warmed or loaded.
alternate() {
    local count=$1 tavrin_file=$2 peer_file=$3 tavrin_command=$4 peer_command=$5
    : >"$tavrin_file"
    : >"$peer_file"
    for round in $(seq "$count"); do
        if ((round % 2)); then
            $tavrin_command >>"$tavrin_file"
            $peer_command >>"$peer_file"
        else
            $peer_command >>"$peer_file"
            $tavrin_command >>"$tavrin_file"
        fi
    done
}

# The rtime of ffmpeg's -benchmark line, as `seconds` of audio per second.
ffmpeg_rate() {
    awk -v s="$1" '/^bench: utime/ { for (i = 1; i <= NF; ++i) if ($i ~ /^rtime=/) {
        sub(/rtime=/, "", $i); sub(/s$/, "", $i); printf "%.2f\n", s / $i } }'
}

# Google Benchmark CSV: the value of column `column` (by header name) of the
# single runs of `bench`, in order, on standard output.
csv_values() {
    local csv=$1 bench=$2 column=$3
    awk -F, -v bench="\"$bench" -v column="$column" '
        NR == 1 { for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); if (h == column) c = i } next }
        index($1, bench) == 1 && $1 !~ /_(mean|median|stddev|cv)"$/ { print $c }' "$csv"
}

# --- the cached read and the streaming request ------------------------------
#
# Each benchmark program holds tavrin's loop and the peer's; Google Benchmark
# interleaves their repetitions at random.

interleaved_benchmark() {
    local program=$1 tag=$2 repetitions=${3:-$rounds}
    /usr/bin/time -f '%M' -o "$work/$tag.rss" "$program" --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true --benchmark_format=csv >"$work/$tag.csv" 2>/dev/null
}

measure_cache() {
    interleaved_benchmark "$build/bench/cache/bench_cache" cache
    csv_values "$work/cache.csv" BM_CachingFileReader bytes_per_second >"$work/cache.tavrin"
    csv_values "$work/cache.csv" BM_PlainRead bytes_per_second >"$work/cache.peer"
    report "cached 200 MiB entry, 64 KiB reads (CachingFileReader vs read(2))" MiB/s 1048576 0.9 \
        "$(rss_of "$work/cache.rss")" "$work/cache.tavrin" "$work/cache.peer"
}

measure_network() {
    # Loopback transfers of both sides swing by a factor of two from round to
    # round on a shared machine: four times the rounds steady the median.
    interleaved_benchmark "$build/bench/network/bench_network" network $((4 * rounds))
    csv_values "$work/network.csv" BM_NetworkRequestToConsumer bytes_per_second >"$work/network.tavrin"
    csv_values "$work/network.csv" BM_LibcurlToCallback bytes_per_second >"$work/network.peer"
    report "256 MiB over loopback (NetworkRequest vs libcurl to a callback; wall)" MiB/s 1048576 0.9 \
        "$(rss_of "$work/network.rss")" "$work/network.tavrin" "$work/network.peer"
}

# --- the local HTTP server against nginx (one worker, sendfile) ---------------

start_nginx() {
    mkdir -p "$work/nginx"
    nginx_port=""
    local port pid
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 20000))
        cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work;
        location = /small { return 200; }
    }
}
EOF
        nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
        pid=$!
        for _ in $(seq 40); do
            curl -s -o /dev/null "http://127.0.0.1:$port/small" && nginx_port=$port && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        if [[ -n "$nginx_port" ]]; then
            pids+=("$pid")
            return
        fi
        kill "$pid" 2>/dev/null || true
    done
    echo "nginx did not start" >&2
    exit 1
}

# The host serves until its input ends. Started after nginx, so that only
# this shell holds the writing end of its input.
start_host() {
    mkfifo "$work/host.in"
    "$build/bench/http/bench_http_host" "$work/big.bin" <"$work/host.in" >"$work/host.port" &
    host_pid=$!
    pids+=("$host_pid")
    exec {host_input}>"$work/host.in"
    for _ in $(seq 100); do
        [[ -s "$work/host.port" ]] && break
        sleep 0.05
    done
    host_port=$(cat "$work/host.port")
}

# Bytes per second of n curl clients fetching the URL at once. Each client
# writes how many bytes it received; a short one fails the run.
fetch_rate() {
    local url=$1 n=$2
    local start end clients=()
    start=$(date +%s.%N)
    for i in $(seq "$n"); do
        curl -s -f -o /dev/null -w '%{size_download}' "$url" >"$work/fetch.$i" &
        clients+=($!)
    done
    for pid in "${clients[@]}"; do
        wait "$pid" || { echo "curl failed on $url" >&2; exit 1; }
    done
    end=$(date +%s.%N)
    for i in $(seq "$n"); do
        if [[ "$(cat "$work/fetch.$i")" != 1073741824 ]]; then
            echo "a client of $url received $(cat "$work/fetch.$i") bytes of 1073741824" >&2
            exit 1
        fi
    done
    awk -v n="$n" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", n * 1073741824 / (e - s) }'
}

# wrk checks every answer it reads (status 200 and an empty body, which is
# what both servers send) and counts the good and the bad over all threads.
write_wrk_check() {
    cat >"$1" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) good = 0; bad = 0 end
function response(status, headers, body)
    if status == 200 and #body == 0 then good = good + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
    local g, b = 0, 0
    for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
    io.write(string.format("checked %d %d %d\n", summary.requests, g, b))
end
LUA
}

# Requests per second of wrk with c connections, over one second; every
# request must have had its whole answer.
request_rate() {
    local url=$1 c=$2
    local out
    out=$(wrk -t2 -c"$c" -d1s -s "$work/check.lua" "$url")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
        echo "wrk saw errors on $url: $out" >&2
        exit 1
    fi
    if ! awk '/^checked / { ok = ($2 > 0 && $2 == $3 && $4 == 0) } END { exit !ok }' <<<"$out"; then
        echo "wrk did not get every answer whole from $url: $out" >&2
        exit 1
    fi
    awk '/Requests\/sec/ { print $2 }' <<<"$out"
}

measure_http() {
    head -c 1073741824 /dev/zero >"$work/big.bin"
    chmod 644 "$work/big.bin"
    write_wrk_check "$work/check.lua"
    start_nginx
    start_host
    local tavrin=http://127.0.0.1:$host_port peer=http://127.0.0.1:$nginx_port
    for n in 1 4 8; do
        alternate "$rounds" "$work/file$n.tavrin" "$work/file$n.peer" \
            "fetch_rate $tavrin/file $n" "fetch_rate $peer/big.bin $n"
    done
    # Short runs that vary much from one to the next on a busy machine (both
    # servers and wrk wait for a processor more than they work): four times
    # as many rounds, of one second each, so that the two sides of a round
    # meet nearly the same load.
    for c in 8 64; do
        alternate $((4 * rounds)) "$work/small$c.tavrin" "$work/small$c.peer" \
            "request_rate $tavrin/small $c" "request_rate $peer/small $c"
    done
    local rss
    rss=$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$host_pid/status")
    exec {host_input}>&-
    wait "$host_pid" || true
    report "1 GiB file to 1/4/8 curl clients (local server vs nginx sendfile)" MiB/s 1048576 0.9/0.9/0.7 \
        "$rss" "$work/file1.tavrin" "$work/file1.peer" "$work/file4.tavrin" "$work/file4.peer" \
        "$work/file8.tavrin" "$work/file8.peer"
    report "small requests, wrk 8/64 connections (host answers vs nginx 200)" req/s 1 0.95/0.95 \
        "$rss" "$work/small8.tavrin" "$work/small8.peer" "$work/small64.tavrin" "$work/small64.peer"
    rm -f "$work/big.bin"
}

# --- the decode-only mixer against ffmpeg ------------------------------------
#
# The same work on both sides: three stereo sources at 44.1 kHz, one of them
# resampled from 48 kHz with soxr at the engine's default quality (SOXR_LQ,
# 16 bits), one through ten peaking bands (Q 1.41, +3 dB, 31.25 Hz to 16 kHz)
# and a volume of 0.5, mixed into one. ffmpeg reads raw float input, which
# costs it next to nothing, and its filters get blocks of 100 ms, as the
# engine's mixer pulls them (left at its 1024-sample frames, the row would
# measure ffmpeg's cost per frame rather than the filtering). Both sides are
# wall time.

mix_seconds=120

mixer_tavrin() {
    "$build/bench/platform/bench_mixer" --benchmark_filter='MixThreeSources/1$' --benchmark_min_time=1 \
        --benchmark_format=csv 2>/dev/null >"$work/mixer.csv"
    csv_values "$work/mixer.csv" MixThreeSources x_realtime
}

mixer_peer() {
    local bands=""
    for band in $(seq 0 9); do
        bands+="equalizer=f=$(awk -v b="$band" 'BEGIN { print 31.25 * 2 ^ b }'):t=q:w=1.41:g=3,"
    done
    ffmpeg -nostdin -hide_banner -benchmark \
        -f f32le -ar 44100 -ac 2 -i "$work/mix-a.raw" \
        -f f32le -ar 48000 -ac 2 -i "$work/mix-b.raw" \
        -f f32le -ar 44100 -ac 2 -i "$work/mix-c.raw" \
        -filter_complex "[0:a]asetnsamples=n=4410[a];[1:a]asetnsamples=n=4800,aresample=44100:resampler=soxr:precision=16[b];[2:a]asetnsamples=n=4410,${bands}volume=0.5[c];[a][b][c]amix=inputs=3:normalize=0[out]" \
        -map "[out]" -f null - 2>&1 | ffmpeg_rate "$mix_seconds"
}

measure_mixer() {
    for spec in "a 44100 440" "b 48000 660" "c 44100 880"; do
        read -r tag rate frequency <<<"$spec"
        ffmpeg -nostdin -v error -f lavfi -i "sine=f=$frequency:r=$rate:d=$mix_seconds" -ac 2 -f f32le \
            "$work/mix-$tag.raw"
    done
    alternate "$rounds" "$work/mixer.tavrin" "$work/mixer.peer" mixer_tavrin mixer_peer
    /usr/bin/time -f '%M' -o "$work/mixer.rss" "$build/bench/platform/bench_mixer" \
        --benchmark_filter='MixThreeSources/1$' --benchmark_min_time=0.2 >/dev/null 2>&1
    report "decode-only mixer, three sources (vs ffmpeg soxr, equalizer, amix; wall)" x-realtime 1 3 \
        "$(rss_of "$work/mixer.rss")" "$work/mixer.tavrin" "$work/mixer.peer"
    rm -f "$work"/mix-*.raw
}

# --- the loudness analysis against ffmpeg's ebur128 ---------------------------
#
# The same work on both sides, in processor time (the engine decodes on
# threads of its own): down-mix to mono, resample to 11025 Hz with soxr at
# 16 bits, meter the loudness, with no frame log. The second row sets the
# analysis against decoding the same file alone through the same layer: the
# floor it sits on.

analysis_tavrin() {
    TAVRIN_BENCH_FLAC=$work/analysis.flac /usr/bin/time -f '%M' -o "$work/analysis.rss" \
        "$build/bench/analysis/bench_analysis" --benchmark_format=csv 2>/dev/null >"$work/analysis.csv"
    csv_values "$work/analysis.csv" DecodeFile x_realtime_cpu >>"$work/decode.values"
    csv_values "$work/analysis.csv" AnalyzeFile x_realtime_cpu
}

# Seconds of audio per second of ffmpeg's processor time (user and system).
ffmpeg_cpu_rate() {
    awk -v s="$1" '/^bench: utime/ { u = 0; t = 0; for (i = 1; i <= NF; ++i) {
        v = $i; if (v ~ /^utime=/) { sub(/utime=/, "", v); sub(/s$/, "", v); u = v }
        else if (v ~ /^stime=/) { sub(/stime=/, "", v); sub(/s$/, "", v); t = v } }
        if (u + t > 0) printf "%.2f\n", s / (u + t) }'
}

analysis_peer() {
    ffmpeg -nostdin -hide_banner -benchmark -i "$work/analysis.flac" \
        -af "pan=mono|c0=0.5*c0+0.5*c1,aresample=11025:resampler=soxr:precision=16,ebur128=framelog=verbose" \
        -f null - 2>&1 | ffmpeg_cpu_rate 300
}

measure_analysis() {
    # Five minutes of independent pink noise on two channels, 16-bit.
    ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=d=300:c=pink:r=44100:a=0.3:seed=1" \
        -f lavfi -i "anoisesrc=d=300:c=pink:r=44100:a=0.3:seed=2" \
        -filter_complex "[0:a][1:a]amerge=inputs=2[out]" -map "[out]" -c:a flac -sample_fmt s16 \
        "$work/analysis.flac"
    : >"$work/decode.values"
    alternate "$rounds" "$work/analysis.tavrin" "$work/analysis.peer" analysis_tavrin analysis_peer
    report "loudness analysis of a 5 min FLAC (vs ffmpeg pan, soxr, ebur128; CPU)" x-realtime 1 1.2 \
        "$(rss_of "$work/analysis.rss")" "$work/analysis.tavrin" "$work/analysis.peer"
    report "loudness analysis against decoding the file alone (within 1.25x; CPU)" x-realtime 1 0.8 \
        "$(rss_of "$work/analysis.rss")" "$work/analysis.tavrin" "$work/decode.values"
}

# --- memory over a long queue ----------------------------------------------
#
# One host plays 100 network items one after the other, each fetched whole
# into the disk cache over a connection that drops once. What it keeps after
# 100 items must stay within 10 % of what it had after 10 (one run, no peer:
# the ratio is rss100 / rss10 and the goal an upper bound).

measure_memory() {
    local line
    line=$("$build/bench/player/bench_long_queue" 100) || {
        echo "the long queue did not play through: $line" >&2
        exit 1
    }
    read -r _ _ _ rss10 _ rss100 _ peak _ <<<"$line"
    printf '%-62s rss after 10 items %6s MiB  after 100 %6s MiB  peak %6s MiB  ratio %s goal <=1.10\n' \
        "resident memory of a host over 100 network items (RSS)" "$rss10" "$rss100" "$peak" \
        "$(awk -v a="$rss100" -v b="$rss10" 'BEGIN { printf "%.2f", a / b }')" | tee -a "$work/table"
}

# --- rows where lower is better: wall time and CPU time ----------------------
#
# The same columns; R is the median over rounds of the peer's value divided
# by tavrin's (above 1 tavrin is quicker or cheaper). Arguments: name, unit,
# goal text, RSS text, then one pair of value files (tavrin, peer).
report_lower() {
    local name=$1 unit=$2 goal=$3 rss=$4 tavrin_file=$5 peer_file=$6
    local t p r rr
    # A benchmark that failed (it says why in its own output) leaves no
    # figures: the row says so instead of a ratio made of nothing.
    if ! grep -qE '[0-9]' "$tavrin_file" || ! grep -qE '[0-9]' "$peer_file"; then
        printf '%-62s FAILED: no figures (the benchmark reported an error)  goal %s\n' "$name" "$goal" \
            | tee -a "$work/table"
        return
    fi
    t=$(median <"$tavrin_file" | awk '{ printf "%.1f", $1 }')
    p=$(median <"$peer_file" | awk '{ printf "%.1f", $1 }')
    read -r r rr <<<"$(ratio_text "$peer_file" "$tavrin_file")"
    printf '%-62s tavrin %-17s peer %-17s %-10s range %-17s peak RSS %4s MiB  ratio %s goal %s\n' \
        "$name" "$t" "$p" "$unit" "$rr" "$rss" "$r" "$goal" | tee -a "$work/table"
}

# --- first sound and pause, heard on a private PulseAudio server (wall time) -
#
# bench_player_pulse starts its own server with a null sink and records the
# sink's monitor; the player and mpv (driven through its IPC socket, on the
# same file) are timed from the request to the first loud sample heard, or
# for a pause to the last one. A time under a millisecond counts as one, the
# resolution of the recording. The goal is the ratio at which tavrin meets
# its time goal against the peer's median: 30 ms after an enqueue, 10 ms
# after a seek, 20 ms to silence after a pause, 150 ms from starting
# tavrin-play to its first sound.

start_rounds=${START_ROUNDS:-3}

measure_start() {
    TAVRIN_PLAY=$build/tavrin-play /usr/bin/time -f '%M' -o "$work/start.rss" \
        "$build/bench/player/bench_player_pulse" --benchmark_repetitions="$start_rounds" \
        --benchmark_enable_random_interleaving=true --benchmark_format=csv >"$work/start.csv" 2>/dev/null
    local spec tavrin peer goal label
    for spec in "EnqueueToFirstSound MpvLoadfileToFirstSound 30 first sound after enqueue of a cached FLAC (vs mpv loadfile)" \
        "SeekToFirstSound MpvSeekToFirstSound 10 first sound after a seek into the item (vs mpv seek)" \
        "PauseToSilence MpvPauseToSilence 20 silence after an immediate pause (vs mpv pause)" \
        "ColdStart/tavrin-play ColdStart/mpv 150 first sound after start of tavrin-play with a FLAC (vs mpv)"; do
        read -r tavrin peer goal label <<<"$spec"
        csv_values "$work/start.csv" "$tavrin" median_ms | awk '{ print ($1 < 1) ? 1 : $1 }' \
            >"$work/start.tavrin"
        csv_values "$work/start.csv" "$peer" median_ms | awk '{ print ($1 < 1) ? 1 : $1 }' >"$work/start.peer"
        report_lower "$label" ms \
            "$(median <"$work/start.peer" | awk -v g="$goal" '{ printf "%.2f (%d ms)", $1 / g, g }')" \
            "$(rss_of "$work/start.rss")" "$work/start.tavrin" "$work/start.peer"
    done
}

# --- the whole playback chain: client and sound server (CPU time) ------------
#
# A queue of three 4-minute FLAC files played in real time to a null sink of
# a private PulseAudio server, by tavrin-play and by mpv, each with a server
# of its own. Playing the whole queue in real time does not fit the time of
# a run: a representative span of it is measured instead, CHAIN_SECONDS (20)
# of steady playback after 3 s of start-up, as the CPU time of the player's
# process plus its server's over that span, in ms per second of audio (from
# the threads' run times, in nanoseconds).

chain_rounds=${CHAIN_ROUNDS:-3}
chain_seconds=${CHAIN_SECONDS:-20}

# Nanoseconds that the threads of a process have run.
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# Starts a private PulseAudio server with one null sink in $1; sets
# chain_server (its PID) and chain_socket.
start_chain_server() {
    local dir=$1
    mkdir -p "$dir/home" "$dir/xdg"
    chmod 700 "$dir/home" "$dir/xdg"
    chain_socket=$dir/pulse.sock
    HOME=$dir/home XDG_RUNTIME_DIR=$dir/xdg pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
        --use-pid-file=no --load="module-null-sink sink_name=chain_sink" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$chain_socket" \
        --log-target=file:"$dir/pulse.log" &
    chain_server=$!
    pids+=("$chain_server")
    for _ in $(seq 200); do
        PULSE_SERVER=unix:$chain_socket pactl info >/dev/null 2>&1 && return
        sleep 0.02
    done
    echo "pulseaudio did not start" >&2
    exit 1
}

# One side: prints the chain's CPU in ms per second of audio.
chain_side() {
    local side=$1 dir=$work/chain-$1-$RANDOM
    start_chain_server "$dir"
    local client
    if [[ $side == tavrin ]]; then
        PULSE_SERVER=unix:$chain_socket XDG_CACHE_HOME=$dir/cache "$build/tavrin-play" \
            "$work"/chain-{1,2,3}.flac >/dev/null 2>&1 &
    else
        PULSE_SERVER=unix:$chain_socket HOME=$dir/home mpv --no-video --no-terminal --no-config --ao=pulse \
            "$work"/chain-{1,2,3}.flac >/dev/null 2>&1 &
    fi
    client=$!
    pids+=("$client")
    sleep 3
    local c0 s0 c1 s1
    c0=$(run_ns "$client")
    s0=$(run_ns "$chain_server")
    sleep "$chain_seconds"
    c1=$(run_ns "$client")
    s1=$(run_ns "$chain_server")
    if [[ $side == tavrin ]]; then
        awk '/VmHWM/ { print $2 }' "/proc/$client/status" >"$work/chain.rss"
    fi
    kill "$client" "$chain_server" 2>/dev/null || true
    wait "$client" "$chain_server" 2>/dev/null || true
    awk -v c="$((c1 - c0))" -v s="$((s1 - s0))" -v t="$chain_seconds" \
        'BEGIN { printf "%.3f\n", (c + s) / 1e6 / t }'
}

measure_chain() {
    local i f
    for i in 1 2 3; do
        f=$(awk -v i="$i" 'BEGIN { print 220 * (i + 1) }')
        ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=d=240:c=pink:r=44100:a=0.2:seed=$i" \
            -f lavfi -i "sine=f=$f:r=44100:d=240" -filter_complex "[0:a][1:a]amerge=inputs=2[out]" \
            -map "[out]" -c:a flac -sample_fmt s16 "$work/chain-$i.flac"
    done
    alternate "$chain_rounds" "$work/chain.tavrin" "$work/chain.peer" "chain_side tavrin" "chain_side mpv"
    report_lower "playback chain, three 4 min FLACs to PulseAudio (vs mpv)" "ms/s CPU" 1.2 \
        "$(rss_of "$work/chain.rss")" "$work/chain.tavrin" "$work/chain.peer"
    rm -f "$work"/chain-*.flac
}

echo "Measuring ($rounds rounds per path, four times that for small requests)..."
for row in $rows; do
    "measure_$row"
done

echo
echo "Results (ratio: median over rounds of tavrin/peer; range: lowest-highest):"
cat "$work/table"
echo "Done in $(($(date +%s) - began)) s."
