# Shared by the namespace tests: sourced after `namespaces` (names) and `pids` (processes) exist.
tmp=$(mktemp -d)
cleanup() {
	set +e
	for p in "${pids[@]}"; do kill -9 $p 2>/dev/null; done
	for p in "${pids[@]}"; do wait $p 2>/dev/null; done
	for n in "${namespaces[@]}"; do ip netns del $n 2>/dev/null; done
	rm -rf "$tmp"
}
trap cleanup EXIT
# Polls a command up to $1 tenths of a second.
wait_for() {
	local n=$1; shift
	for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
	return 1
}
