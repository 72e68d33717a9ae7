#!/usr/bin/env bash
# scripts/test's whole run on stand-in build tools: every stage runs whatever the one before returned, the
# run fails at the end when one failed, and the last lines name each stage's result and time; the release
# build runs beside the sanitised suite, at the lowest priority. The scripts are copied
# into a scratch tree whose cmake and ctest only record their calls (and fail where told), so the check
# takes a second instead of two builds.
set -uo pipefail
scripts="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

mkdir -p "$scratch/tree/scripts" "$scratch/bin"
cp "$scripts"/test "$scripts"/env.sh "$scripts"/stages.sh "$scripts"/rerun-tracer-crash "$scratch/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$scratch/tree/scripts/install-deps"
# cmake: "--build FOLDER ..." fails for the folder named in FAIL_BUILD; configuring always works.
cat > "$scratch/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $* (nice $(nice), session $(ps -o sid= -p $$ | tr -d ' '))" >> "$CALLS"
prev=""
for a in "$@"; do [ "$prev" = "-B" ] && mkdir -p "$a"; prev="$a"; done
# Waits (up to a minute) until the sanitised suite has ended, then the seconds given.
after_suite() {
	for _ in $(seq 600); do grep -q "^ctest ended test" "$CALLS" && break; sleep 0.1; done
	sleep "$1"
}
if [ "$1" = "--build" ] && [ -n "${FAIL_BUILD:-}" ] && [ "$(basename "$2")" = "$FAIL_BUILD" ]; then
	# With FAIL_LATE set, the build beside the suite fails that many seconds after the suite has ended (as a
	# build starved of CPU by the suite on a busy machine does).
	if [ -n "${FAIL_LATE:-}" ] && [ "$(nice)" = 19 ]; then after_suite "$FAIL_LATE"; fi
	exit 1
fi
# With OUTLAST_SUITE set, the release build beside the suite goes on for two seconds after the suite ended.
if [ -n "${OUTLAST_SUITE:-}" ] && [ "$1" = "--build" ] && [ "$(basename "$2")" = gcc-release ] && [ "$(nice)" = 19 ]; then
	after_suite 2
fi
exit 0
STUB
# ctest: fails in the build folder named in FAIL_CTEST. The sanitised suite's waits (up to a minute) until the
# release build has begun beside it at the lowest priority, and fails if it never does or if that build runs
# in a session of its own (the kernel's automatic grouping would then give it the suite's CPU share).
cat > "$scratch/bin/ctest" <<'STUB'
#!/usr/bin/env bash
echo "ctest $(basename "$PWD") $*" >> "$CALLS"
if [ "$(basename "$PWD")" = test ]; then
	for _ in $(seq 600); do
		grep -q "^cmake --build .*/gcc-release .*(nice 19," "$CALLS" && break
		sleep 0.1
	done
	grep -q "^cmake --build .*/gcc-release .*(nice 19," "$CALLS" || { echo "no release build beside the suite"; exit 9; }
	grep -q "^cmake --build .*/gcc-release .*(nice 19, session $(ps -o sid= -p $$ | tr -d ' '))" "$CALLS" ||
		{ echo "the release build beside the suite runs in another session"; exit 9; }
fi
echo "ctest ended $(basename "$PWD")" >> "$CALLS"
if [ -n "${FAIL_CTEST:-}" ] && [ "$(basename "$PWD")" = "$FAIL_CTEST" ]; then exit 8; fi
exit 0
STUB
chmod +x "$scratch/bin/"* "$scratch/tree/scripts/"*

# run CASE FAIL_BUILD FAIL_CTEST [OUTLAST_SUITE]: runs the stand-in scripts/test, leaving its output and calls
# in $out, $calls.
run() {
	export CALLS="$scratch/$1.calls"
	: > "$CALLS"
	# On one core, as on two, the builds beside the suite are waited for rather than stopped when it ends
	# (ONE_CORE=1, or a release build that outlasts the suite).
	local pin=()
	[ -n "${4:-}${ONE_CORE:-}" ] && pin=(taskset -c 0)
	FAIL_BUILD="$2" FAIL_CTEST="$3" OUTLAST_SUITE="${4:-}" FAIL_LATE="${FAIL_LATE:-}" PATH="$scratch/bin:$PATH" "${pin[@]}" "$scratch/tree/scripts/test" > "$scratch/$1.out" 2>&1
	status=$?
	out="$(cat "$scratch/$1.out")"
	calls="$(cat "$CALLS")"
}
ran() { grep -q "^ctest $1 " <<< "$calls"; }

run pass "" ""
[ "$status" -eq 0 ] || fail "all stages pass: exit $status"
ran test && ran gcc-release && ran tsan || fail "all stages pass: not every suite ran: $calls"
for s in "sanitised build: passed" "sanitised suite: passed" \
	"release and ThreadSanitizer builds (begun beside the suite): passed" "release build and numerical programs: passed" \
	"ThreadSanitizer: passed"; do
	grep -q "^$s" <<< "$out" || fail "all stages pass: no line \"$s\""
done
# The sanitised build leaves out the programs that run in the release build only.
grep -q -- "-DOSTRELAN_TESTS_NOT_IN_ALL=test_ct_calibration;" <<< "$calls" ||
	fail "the sanitised configuration does not leave out the numerical programs: $calls"

run suite "" test
[ "$status" -ne 0 ] || fail "a failing sanitised suite: exit 0"
ran gcc-release && ran tsan || fail "a failing sanitised suite skipped a later stage: $calls"
grep -q "^sanitised suite: FAILED" <<< "$out" || fail "a failing sanitised suite: not named in the summary"
grep -q "^ThreadSanitizer: passed" <<< "$out" || fail "a failing sanitised suite: no ThreadSanitizer line"

run build test ""
[ "$status" -ne 0 ] || fail "a failing sanitised build: exit 0"
! ran test || fail "a failing sanitised build: its suite ran"
ran gcc-release && ran tsan || fail "a failing sanitised build skipped a later stage: $calls"
grep -q "^sanitised build: FAILED" <<< "$out" && grep -q "^sanitised suite: not run" <<< "$out" ||
	fail "a failing sanitised build: not named in the summary"

run release "" gcc-release
[ "$status" -ne 0 ] || fail "failing numerical programs: exit 0"
ran tsan || fail "failing numerical programs skipped ThreadSanitizer: $calls"
grep -q "^release build and numerical programs: FAILED" <<< "$out" || fail "failing numerical programs: not named"

# A release build that fails beside the suite, only after the suite has ended (as one starved of CPU by the
# suite does). With two cores or fewer, as CI has, the builds are waited for and their stage fails.
ONE_CORE=1 FAIL_LATE=1 run releasebuild gcc-release ""
[ "$status" -ne 0 ] || fail "a failing release build: exit 0"
ran test && ran tsan || fail "a failing release build skipped another stage: $calls"
grep -q "^release and ThreadSanitizer builds (begun beside the suite): FAILED" <<< "$out" &&
	grep -q "^release build and numerical programs: FAILED" <<< "$out" && grep -q "^ThreadSanitizer: passed" <<< "$out" ||
	fail "a failing release build: not named in the summary"
# On a wider machine the builds are stopped when the suite ends, whatever they would have done, and the next
# stage builds with every core: that stage names the failure.
if [ "$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)" -gt 2 ]; then
	FAIL_LATE=60 run releasebuildwide gcc-release ""
	[ "$status" -ne 0 ] || fail "a failing release build on a wide machine: exit 0"
	grep -q "^(stopped when the suite ended" <<< "$out" && grep -q "^release build and numerical programs: FAILED" <<< "$out" &&
		grep -q "^ThreadSanitizer: passed" <<< "$out" ||
		fail "a failing release build on a wide machine: not stopped with the suite, or not named in the summary"
fi

# The wait for a release build that outlasts the suite is that stage's time, not a gap in the summary.
run outlast "" "" 1
[ "$status" -eq 0 ] || fail "a release build that outlasts the suite: exit $status"
waited="$(sed -n 's/^release and ThreadSanitizer builds (begun beside the suite): passed (\([0-9]*\) s)$/\1/p' <<< "$out")"
[ -n "$waited" ] && [ "$waited" -ge 2 ] ||
	fail "a release build that outlasts the suite by two seconds: its stage's line reads $(grep '^release and Thread' <<< "$out")"

if [ "$failures" -ne 0 ]; then
	echo "last output:"; echo "$out"
	exit 1
fi
echo "stages: every case passed"
