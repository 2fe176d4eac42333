#!/bin/sh
# Envelope reading benchmark: read_envelope (one pass, unknown members skipped without being built)
# against the anchor of building the whole document tree first (json::parse), same files, same run.
# Files: an honest envelope of 4 MiB, and 4 MiB envelopes whose extra member holds [0,0,...] or
# [[],[],...]. Goal: the streaming reader's peak memory stays near the file plus its two strings
# (under 3 x the file size) whatever the extra member holds.
# Usage: bench/envelope/run.sh BUILD_DIR   (BUILD_DIR holds bench/envelope/bench_envelope)
set -eu
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bench/envelope/bench_envelope"
[ -x "$bench" ] || { echo "build the bench_envelope target first" >&2; exit 2; }
work=${KELVANE_BENCH_DIR:-/tmp/kelvane-bench-envelope}
mkdir -p "$work"

python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
limit = 4194304
sig = base64.b64encode(bytes(64)).decode()
def write(name, payload, extra):
    head = '{"payload":"%s","signature":"%s"' % (payload, sig)
    body = head + (',"x":' + extra if extra else '') + '}'
    open(os.path.join(work, name), 'w').write(body)
room = limit - 200
write('honest.json', base64.b64encode(b'f' * (room // 4 * 3)).decode(), '')
write('zeros.json', 'AAAA', '[' + ','.join(['0'] * (room // 2)) + ']')
write('arrays.json', 'AAAA', '[' + ','.join(['[]'] * (room // 3)) + ']')
PY

printf '%-12s %-7s %12s %10s\n' file mode peak_KiB ms
for f in honest zeros arrays; do
  size=$(($(stat -c %s "$work/$f.json") / 1024))
  for mode in stream tree; do
    set -- $("$bench" $mode "$work/$f.json")
    printf '%-12s %-7s %12s %10s   (file %s KiB)\n' "$f" "$mode" "$2" "$3" "$size"
  done
done
