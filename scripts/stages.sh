# Runs the stages of a whole run, each whatever the one before returned, and ends with one line per stage.
# Sourced by scripts/test:
#   stage "NAME" COMMAND [ARG ...]   runs the command, records "NAME: passed (N s)" or "NAME: FAILED, exit C"
#   stage_from START "NAME" COMMAND  the same, its time counted from START
#   stage_skip "NAME" "WHY"          records a stage that could not run (counts as a failure)
#   stage_summary                    prints the summary; returns 1 when any stage failed or was skipped
# A stage's command runs in a subshell with errexit on, so a failing command inside a shell function ends
# that stage as failed instead of letting it carry on and report success. (Not as `(…) || rc=$?`: bash
# ignores errexit everywhere inside the left side of || , even where set -e is given again.)
stage_lines=()
stage_failed=0
stage_start=$(date +%s)
stage() {
	stage_from "$(date +%s)" "$@"
}
# stage_from START "NAME" COMMAND [ARG ...]: a stage whose time counts from START (seconds since the epoch),
# for a stage that begins with waiting outside it.
stage_from() {
	local start="$1" name="$2" rc=0
	shift 2
	echo "=== $name"
	local errexit=0
	case $- in *e*) errexit=1 ;; esac
	set +e
	(set -e; "$@")
	rc=$?
	[ "$errexit" -eq 1 ] && set -e
	local took=$(( $(date +%s) - start ))
	if [ "$rc" -eq 0 ]; then
		stage_lines+=("$name: passed ($took s)")
	else
		stage_lines+=("$name: FAILED, exit $rc ($took s)")
		stage_failed=1
	fi
	return 0
}
stage_skip() {
	stage_lines+=("$1: not run, $2")
	stage_failed=1
}
stage_summary() {
	echo "=== summary ($(( $(date +%s) - stage_start )) s in all)"
	printf '%s\n' "${stage_lines[@]}"
	return "$stage_failed"
}
