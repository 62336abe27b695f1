#!/usr/bin/env bash
# Times Quarn Explorer's commands against GNU tar on the same data, on the same
# disk, in one run, and prints median wall times, ratios and peak memory.
#
#   bench/run.sh                 all workloads, 5 timed runs per step
#   RUNS=3 bench/run.sh w1       fewer runs, chosen workloads (w1 w2 w3)
#   TRACE_MODES=off bench/run.sh the trace off only (default: off, then on)
#
# The page cache is kept warm for both sides: every step starts with one
# untimed run of each command, and `sync` runs before every timed run so no
# earlier write-back lands inside a measurement. The program and tar take
# turns at running first. Outputs are removed between runs. Workloads are made once under $BENCH_DIR (default build-bench/work)
# and kept, since deleting a million files takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RUNS=${RUNS:-5}
TRACE_MODES=${TRACE_MODES:-off on}
WORK=${BENCH_DIR:-$ROOT/build-bench/work}
W3_ENTRIES=1000000
WORKLOADS=("$@")
((${#WORKLOADS[@]})) || WORKLOADS=(w1 w2 w3)

scripts/deps.sh cmake ninja-build g++ qt6-base-dev tar time coreutils
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_BENCH=ON >/dev/null
cmake --build build-bench --target quarn-bench >/dev/null
DRIVER=$ROOT/build-bench/bench/quarn-bench

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
SRC=$WORK/src
OUT=$WORK/out
mkdir -p "$SRC"
rm -rf "$OUT"
mkdir -p "$OUT"

# Workloads, each with the pair the driver opens and the tar that tar reads,
# both made from the same tree.
make_workload() {
    local w=$1
    if [[ -f $SRC/$w.done ]]; then return; fi
    echo "Making workload $w in $SRC ..."
    rm -rf "${SRC:?}/$w" "$SRC/$w".*
    "$DRIVER" mktree "$w" "$SRC/$w"
    QT_LOGGING_RULES="default.debug=false" "$DRIVER" import "$SRC/$w" "$SRC/$w.bod" "$SRC/$w.bob" >/dev/null
    tar -cf "$SRC/$w.tar" -C "$SRC" "$w"
    touch "$SRC/$w.done"
}

median() { tr ' ' '\n' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# timed TRACE CMD...: one run with the trace off (stderr dropped) or on (sent
# to a file on the same disk); sets WALL (seconds), RSS (KiB) and STDOUT.
timed() {
    local trace=$1 t0 t1
    shift
    sync
    t0=$(date +%s%N)
    if [[ $trace == on ]]; then
        QT_LOGGING_RULES="default.debug=true" /usr/bin/time -f %M -o "$OUT/rss" "$@" >"$OUT/stdout" 2>"$OUT/trace.log"
    else
        QT_LOGGING_RULES="default.debug=false" /usr/bin/time -f %M -o "$OUT/rss" "$@" >"$OUT/stdout" 2>/dev/null
    fi
    t1=$(date +%s%N)
    WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
    RSS=$(tail -n1 "$OUT/rss")
    STDOUT=$(cat "$OUT/stdout")
    TRACE_BYTES=0
    [[ $trace == off ]] || TRACE_BYTES=$(stat -c %s "$OUT/trace.log")
    rm -f "$OUT/trace.log"
}

report() {
    printf '%-3s %-13s %-5s %9s %9s %7s %10s %9s  %s\n' "$@"
}

# step W NAME CLEAN QUARN_CMD... -- TAR_CMD... [-- SECOND_PEER_CMD...]: the
# commands' runs interleaved, for each trace mode. A second peer is reported
# in the notes as its own ratio.
step() {
    local w=$1 name=$2 clean=$3
    shift 3
    local quarn=() peer=() peer2=()
    while [[ $1 != -- ]]; do quarn+=("$1"); shift; done
    shift
    while (($#)) && [[ $1 != -- ]]; do peer+=("$1"); shift; done
    (($#)) && shift
    peer2=("$@")

    local trace
    for trace in $TRACE_MODES; do
        local qw=() qr=() tw=() trss=() t2w=() notes=() tb=() i
        timed "$trace" "${quarn[@]}"; eval "$clean"
        timed off "${peer[@]}"; eval "$clean"
        # Who runs first takes turns, so neither side always meets the
        # write-back or the cache state the other one left.
        for ((i = 0; i < RUNS; i++)); do
            local order=(quarn peer peer2) who
            ((i % 2)) && order=(peer2 peer quarn)
            for who in "${order[@]}"; do
                case $who in
                quarn)
                    timed "$trace" "${quarn[@]}"
                    qw+=("$WALL"); qr+=("$RSS"); notes+=("$STDOUT"); tb+=("$TRACE_BYTES")
                    ;;
                peer)
                    timed off "${peer[@]}"
                    tw+=("$WALL"); trss+=("$RSS")
                    ;;
                peer2)
                    ((${#peer2[@]})) || continue
                    timed off "${peer2[@]}"
                    t2w+=("$WALL")
                    ;;
                esac
                eval "$clean"
            done
        done
        local qm tm ratio mid note
        qm=$(echo "${qw[*]}" | median)
        tm=$(echo "${tw[*]}" | median)
        ratio=$(awk -v a="$qm" -v b="$tm" 'BEGIN {printf "%.2f", a / b}')
        for ((i = 0; i < RUNS; i++)); do if [[ ${qw[i]} == "$qm" ]]; then mid=$i; fi; done
        note=${notes[mid]}
        if ((${#peer2[@]})); then
            note="$note | $PEER2_NAME $(echo "${t2w[*]}" | median) s, ratio $(echo "${t2w[*]}" | median |
                awk -v a="$qm" '{printf "%.2f", a / $1}')"
        fi
        [[ $trace == off ]] || note="$note trace_MiB $(awk -v b="${tb[mid]}" 'BEGIN {printf "%.0f", b / 1048576}')"
        report "$w" "$name" "$trace" "$qm" "$tm" "$ratio" \
            "$(echo "${qr[*]}" | median | awk '{printf "%.0f", $1 / 1024}')" \
            "$(echo "${trss[*]}" | median | awk '{printf "%.1f", $1 / 1024}')" "$note"
        if [[ $trace == off ]]; then LAST_NOTE=$note; fi
    done
}

for w in "${WORKLOADS[@]}"; do
    make_workload "$w"
done

# Much of every step is the first touch of fresh memory, whose cost differs
# widely between machines; it is printed so figures can be compared.
echo "First touch of 1 GiB of fresh memory: $("$DRIVER" touch) ms"
echo "Median of $RUNS runs each; tar's trace column does not apply to it."
printf '%-3s %-13s %-5s %9s %9s %7s %10s %9s  %s\n' \
    load step trace quarn_s tar_s ratio quarn_MiB tar_MiB "notes (median run)"

for w in "${WORKLOADS[@]}"; do
    if [[ $w == w3 ]]; then
        # A million entries: open (both loads and the tree view) against tar
        # reading its whole archive. Extracting a million files is left out;
        # W1 covers extraction.
        step "$w" open "true" \
            "$DRIVER" open "$SRC/$w.bod" "$SRC/$w.bob" -- tar -tf "$SRC/$w.tar"
        W3_NOTE=$LAST_NOTE
        continue
    fi
    PEER2_NAME=tar+fdatasync
    step "$w" import+save "rm -f '$OUT/a.bod' '$OUT/a.bob' '$OUT/a.tar'" \
        "$DRIVER" import "$SRC/$w" "$OUT/a.bod" "$OUT/a.bob" -- tar -cf "$OUT/a.tar" -C "$SRC" "$w" \
        -- sh -c 'tar -cf "$1" -C "$2" "$3" && sync --data "$1"' sh "$OUT/a.tar" "$SRC" "$w"
    # The second peer restores no owner, mode or times, as the program does not.
    PEER2_NAME=tar-nometa
    step "$w" open+extract "rm -rf '$OUT/x'; mkdir '$OUT/x'" \
        "$DRIVER" extract "$SRC/$w.bod" "$SRC/$w.bob" "$OUT/x" -- tar -xf "$SRC/$w.tar" -C "$OUT/x" \
        -- tar -xf "$SRC/$w.tar" -C "$OUT/x" --no-same-owner --no-same-permissions -m
done

if [[ " ${WORKLOADS[*]} " == *" w3 "* ]]; then
    # Memory a loaded archive holds beyond the process at rest, per entry,
    # once the .bob image itself is taken off: the tree alone, then with the
    # tree view's model.
    read -r _ lm _ vm _ before _ loaded _ viewed _ bob <<<"$W3_NOTE"
    echo
    awk -v n="$W3_ENTRIES" -v before="$before" -v loaded="$loaded" -v viewed="$viewed" -v bob="$bob" 'BEGIN {
        printf "W3 memory: .bob %.1f MiB; held after both loads %.1f MiB = .bob + %.0f bytes/entry;", bob / 1048576, (loaded - before) / 1048576, (loaded - before - bob) / n
        printf " with the tree view %.1f MiB = .bob + %.0f bytes/entry\n", (viewed - before) / 1048576, (viewed - before - bob) / n
    }'
fi
rm -rf "$OUT"
