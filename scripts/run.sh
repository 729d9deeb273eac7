#!/usr/bin/env bash
# Sets up a fresh machine, builds the engine (build/libtavrin.so) and the
# example host (build/tavrin-play), then plays a short generated queue with
# it: three tones, the first two joined gaplessly and the third crossfading
# in. It plays to the default output; where no sound server answers, the
# engine plays to its "No sound" device and the state lines show it working.
# Arguments are passed on to tavrin-play (for example --log or --verbose).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
echo "Built: build/libtavrin.so and build/tavrin-play"

demo="$top/build/demo"
mkdir -p "$demo"
tones=(440 554.37 659.25)
for i in 0 1 2; do
    file="$demo/tone$((i + 1)).flac"
    [[ -f "$file" ]] || sox -q -n -r 44100 -c 2 -b 16 "$file" synth 3 sine "${tones[$i]}" gain -14
done
# The second tone's end ramp and the third's start ramp each reach the
# engine's target loudness (-16 dB) after one second: a two-second crossfade.
cat >"$demo/queue.json" <<JSON
[
  {"identifier": "tone-1", "ratingKey": "tone-1", "parts": [{"endpoint": "file://$demo/tone1.flac", "container": "flac", "codec": "flac"}]},
  {"identifier": "tone-2", "ratingKey": "tone-2", "parts": [{"endpoint": "file://$demo/tone2.flac", "container": "flac", "codec": "flac"}],
   "endRamp": "-16.0 1.0"},
  {"identifier": "tone-3", "ratingKey": "tone-3", "parts": [{"endpoint": "file://$demo/tone3.flac", "container": "flac", "codec": "flac"}],
   "startRamp": "-16.0 1.0"}
]
JSON
echo "Playing $demo/queue.json (Ctrl-C stops):"
exec build/tavrin-play "$@" --queue "$demo/queue.json"
