#!/usr/bin/env bash
# Memory-error checks of the extension module:
#   1. build it with AddressSanitizer and UndefinedBehaviorSanitizer into a fresh
#      venv and run the test suite under them, the fuzz of qvt given two minutes
#      (tests/test_qvt_fuzz.py); any report fails the stage. The build has no copy
#      elision, so that no pointer may survive only by the compiler's choice;
#   2. where valgrind exists (installed here when running as root under CI), run
#      the suite under memcheck against a normal build; an invalid read or write
#      made by the module's code fails the stage.
# The two stages run side by side.
#
# Usage: .ci/sanitize.sh [REPO]   (REPO defaults to this script's parent directory)
# Environment:
#   SANITIZE_PYTHON    interpreter to build the venvs from (default: a CPython 3.11)
#   SANITIZE_WORKDIR   where venvs and logs go (default: a new temporary directory,
#                      removed at the end unless SANITIZE_KEEP=1)
#   VALGRIND_TESTS     pytest arguments for the valgrind stage (default: the whole
#                      suite, one test file per process)
#   VALGRIND_JOBS      how many of those processes run at once (default: half the cores)
#   SKIP_SANITIZERS=1  run the valgrind stage only
#   SKIP_VALGRIND=1    run the sanitizer stage only
#   QVT_FUZZ_SECONDS   the fuzz's time in the sanitizer stage (default 120)
# Tests see QVT_SANITIZED=1 in both stages, and scipy's BLAS runs on one thread:
# its idle threads spin, which under memcheck's one-thread-at-a-time scheduling
# takes the time slices of the thread doing the work. Prints one summary line per stage and
# exits non-zero if any stage failed.
set -uo pipefail

REPO=$(cd "${1:-$(dirname "$0")/..}" && pwd)
WORK=${SANITIZE_WORKDIR:-$(mktemp -d /tmp/qvt-sanitize.XXXXXX)}
mkdir -p "$WORK"
if [ -z "${SANITIZE_WORKDIR:-}" ] && [ "${SANITIZE_KEEP:-0}" != 1 ]; then
    trap 'rm -rf "$WORK"' EXIT
fi
status=0

say() { echo "sanitize: $*"; }
elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

pick_python() {
    if [ -n "${SANITIZE_PYTHON:-}" ]; then echo "$SANITIZE_PYTHON"; return; fi
    local root candidate
    # pyenv's own answer where pyenv is on PATH, else where it keeps its versions.
    root=$(pyenv root 2>/dev/null) || root=${PYENV_ROOT:-$HOME/.pyenv}
    for candidate in "$root"/versions/3.11*/bin/python3 "$(command -v python3.11)" \
                     "$(command -v python3)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return; fi
    done
}

# make_venv DIR [pip arguments for building the module...]
make_venv() {
    local dir=$1
    shift
    rm -rf "$dir"
    "$PYTHON" -m venv "$dir" &&
        "$dir/bin/pip" install -q --disable-pip-version-check pytest hypothesis scipy &&
        "$dir/bin/pip" install -q --disable-pip-version-check "$@" "$REPO"
}

extension_of() {
    "$1/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("QVT_solverC").origin)'
}

# The last line in which pytest said how the run went.
pytest_outcome() {
    grep -E '(passed|failed|error|skipped|no tests ran)' "$1" | tail -n 1 |
        sed 's/=//g; s/^ *//; s/ *$//'
}

sanitizer_stage() {
    local start venv so libasan libubsan rc reports report
    start=$(date +%s)
    venv=$WORK/asan-venv
    if ! make_venv "$venv" -Ccmake.define.QVT_SANITIZE=ON -Ccmake.define.CMAKE_CXX_FLAGS=-fno-elide-constructors \
            >"$WORK/asan-build.log" 2>&1; then
        say "asan+ubsan: FAILED to build (Python $PY_VERSION)"
        tail -n 30 "$WORK/asan-build.log"
        return 1
    fi
    so=$(extension_of "$venv")
    # The runtimes the module was linked against; ASan's must be loaded first of all.
    libasan=$(ldd "$so" | awk '/libasan/ {print $3}')
    libubsan=$(ldd "$so" | awk '/libubsan/ {print $3}')
    [ -n "$libasan" ] || libasan=$(${CXX:-g++} -print-file-name=libasan.so)
    # grep -q stops reading at the first match; under pipefail the SIGPIPE that nm
    # then gets would count as "not instrumented", so the symbols are read whole.
    if ! grep -q __asan_ <<<"$(nm -D "$so" 2>/dev/null)" || [ ! -e "$libasan" ]; then
        say "asan+ubsan: FAILED, the build is not instrumented ($so, runtime '$libasan')"
        return 1
    fi
    rm -rf "$WORK/reports"
    mkdir -p "$WORK/reports"
    # detect_leaks=0: the interpreter leaks by design at exit. allocator_may_return_null:
    # a request the heap cannot meet comes back as NULL (the module raises
    # MemoryError) instead of ending the run. detect_stack_use_after_return: a
    # pointer into a frame that has returned is an error too. Reports also go to
    # files, so that one from a child process whose output a test captures is not lost.
    (
        cd "$REPO" &&
        ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:log_path=$WORK/reports/asan" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$WORK/reports/ubsan" \
        PYTHONMALLOC=malloc QVT_SANITIZED=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        LD_PRELOAD="$libasan${libubsan:+:$libubsan}" \
        QVT_FUZZ_SECONDS="${QVT_FUZZ_SECONDS:-120}" \
            "$venv/bin/python" -m pytest -q -p no:cacheprovider
    ) >"$WORK/asan-tests.log" 2>&1
    rc=$?
    reports=$(find "$WORK/reports" -type f | wc -l)
    if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ]; then
        say "asan+ubsan: FAILED (Python $PY_VERSION, pytest exit $rc, $reports reports, $(elapsed "$start")): $(pytest_outcome "$WORK/asan-tests.log")"
        tail -n 60 "$WORK/asan-tests.log"
        for report in "$WORK/reports"/*; do
            [ -f "$report" ] && { echo "--- $report"; head -n 60 "$report"; }
        done
        return 1
    fi
    say "asan+ubsan: OK (Python $PY_VERSION, $(elapsed "$start")): $(pytest_outcome "$WORK/asan-tests.log")"
}

# The counts of pytest's last lines in the logs $@, summed: "N passed, M skipped".
outcomes() {
    local f
    for f in "$@"; do pytest_outcome "$f"; echo; done | awk '
        { for (i = 1; i < NF; i++) if ($(i + 1) ~ /^(passed|failed|skipped|errors?|xfailed|xpassed|deselected)/) {
              w = $(i + 1); sub(/[,;]$/, "", w); if (w == "error") w = "errors"; n[w] += $i } }
        END { s = ""; split("passed failed errors skipped xfailed xpassed deselected", order, " ")
              for (k = 1; k <= 7; k++) if (order[k] in n) s = s (s ? ", " : "") n[order[k]] " " order[k]
              print s }'
}

# Invalid accesses made by the module's code in memcheck logs $@. One error runs
# from its "==pid== Kind" line to the next blank record; it counts when its
# innermost frame is the module's, or a libc string routine called straight from
# it. A frame is the module's when it names the extension or one of the
# repository's sources (printed with full paths, see --fullpath-after). Errors of
# the interpreter or libc themselves, which memcheck reports in any CPython, do not
# count.
module_errors() {
    awk -v repo="$REPO/" '
        function mine(frame) { return frame ~ /QVT_solverC/ || index(frame, repo) > 0 }
        function judge() {
            if (kind ~ /Invalid (read|write)/ &&
                (mine(f1) || (f1 ~ /vg_replace|sysdeps|libc[.-]/ && mine(f2))))
                n++
            kind = ""; f1 = ""; f2 = ""; frames = 0; done = 0
        }
        /^==[0-9]+== [A-Z]/ { judge(); kind = $0; next }
        /^==[0-9]+== *$/ { judge(); next }
        /^==[0-9]+== +(at|by) 0x/ {
            if (!done) { frames++; if (frames == 1) f1 = $0; else if (frames == 2) f2 = $0 }
            next
        }
        { if (frames) done = 1 }
        END { judge(); print n + 0 }
    ' "$@"
}

# A shard's pytest arguments as a file name: its rc and log files.
shard_tag() { printf "%s" "$1" | tr -c "A-Za-z0-9_.-" "_"; }

valgrind_stage() {
    local start venv pytest_rc mine all what
    if ! command -v valgrind >/dev/null 2>&1 &&
            [ "$(id -u)" = 0 ] && [ "${CI:-}" = true ] && command -v apt-get >/dev/null 2>&1; then
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; } \
            >"$WORK/apt.log" 2>&1
    fi
    if ! command -v valgrind >/dev/null 2>&1; then
        say "valgrind: skipped (not installed)"
        return 0
    fi
    start=$(date +%s)
    venv=$WORK/valgrind-venv
    # Line tables make the module's frames readable in memcheck's stacks.
    if ! make_venv "$venv" -Ccmake.build-type=RelWithDebInfo >"$WORK/valgrind-build.log" 2>&1; then
        say "valgrind: FAILED to build (Python $PY_VERSION)"
        tail -n 30 "$WORK/valgrind-build.log"
        return 1
    fi
    rm -rf "$WORK/valgrind"
    mkdir -p "$WORK/valgrind"
    # Valgrind's exit code counts errors anywhere, the interpreter's own included, so
    # pytest's verdict is written apart. Processes that tests start run natively:
    # memcheck follows no exec. The suite runs file by file, several files at once
    # (memcheck runs a process on one core); the largest files start first so that
    # no long one is left running alone at the end.
    local -a shards
    if [ -n "${VALGRIND_TESTS:-}" ]; then
        shards=("$VALGRIND_TESTS")
    else
        mapfile -t shards < <(cd "$REPO" && ls -S tests/test_*.py)
    fi
    local jobs=${VALGRIND_JOBS:-$(( $(nproc) / 2 ))}
    [ "$jobs" -ge 1 ] || jobs=1
    export REPO WORK venv
    export -f shard_tag
    printf '%s\n' "${shards[@]}" | xargs -d '\n' -P "$jobs" -I{} bash -c '
        tag=$(shard_tag "$1")
        read -r -a selection <<<"$1"
        cd "$REPO" &&
        PYTHONMALLOC=malloc QVT_SANITIZED=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        valgrind --tool=memcheck --error-exitcode=99 --errors-for-leak-kinds=none \
            --leak-check=no --num-callers=40 --fullpath-after= \
            --log-file="$WORK/valgrind/memcheck.%p" \
            "$venv/bin/python" -c "
import sys, pytest
rc = pytest.main([\"-q\", \"-p\", \"no:cacheprovider\"] + sys.argv[2:])
open(sys.argv[1], \"w\").write(str(int(rc)))
sys.exit(rc)" "$WORK/valgrind/rc.$tag" "${selection[@]}" >"$WORK/valgrind/tests.$tag.log" 2>&1
        true' _ {}
    pytest_rc=0
    local shard tag rc failed=()
    for shard in "${shards[@]}"; do
        tag=$(shard_tag "$shard")
        rc=$(cat "$WORK/valgrind/rc.$tag" 2>/dev/null || echo none)
        # 5: pytest collected nothing, a file that skips as a whole
        if [ "$rc" != 0 ] && [ "$rc" != 5 ]; then pytest_rc=$rc; failed+=("$shard"); fi
    done
    cat "$WORK"/valgrind/tests.*.log >"$WORK/valgrind-tests.log"
    mine=$(module_errors "$WORK"/valgrind/memcheck.*)
    all=$(grep -h "ERROR SUMMARY" "$WORK"/valgrind/memcheck.* | awk '{s += $4} END {print s + 0}')
    what=${VALGRIND_TESTS:-whole suite, ${#shards[@]} files, $jobs at a time}
    if [ "$pytest_rc" != 0 ] || [ "$mine" != 0 ]; then
        say "valgrind: FAILED ($what, pytest exit $pytest_rc in ${failed[*]:-no file}, $mine invalid accesses by the module, $all errors in all, $(elapsed "$start")): $(outcomes "$WORK"/valgrind/tests.*.log)"
        for shard in "${failed[@]}"; do
            tag=$(shard_tag "$shard")
            echo "--- $shard"; tail -n 40 "$WORK/valgrind/tests.$tag.log"
        done
        grep -h -A30 -E "Invalid (read|write)" "$WORK"/valgrind/memcheck.* | head -n 120
        return 1
    fi
    say "valgrind: OK ($what, no invalid access by the module, $all errors of the interpreter and libc, $(elapsed "$start")): $(outcomes "$WORK"/valgrind/tests.*.log)"
}

PYTHON=$(pick_python)
if [ -z "$PYTHON" ]; then
    say "no Python interpreter found"
    exit 1
fi
PY_VERSION=$("$PYTHON" -c 'import platform; print(platform.python_version())')

if [ "${SKIP_SANITIZERS:-0}" = 1 ]; then
    say "asan+ubsan: skipped (SKIP_SANITIZERS=1)"
    sanitizer_pid=""
else
    sanitizer_stage &
    sanitizer_pid=$!
fi
if [ "${SKIP_VALGRIND:-0}" = 1 ]; then
    say "valgrind: skipped (SKIP_VALGRIND=1)"
else
    valgrind_stage || status=1
fi
if [ -n "$sanitizer_pid" ]; then wait "$sanitizer_pid" || status=1; fi
exit $status
