# Thin front door; CMake and CTest do the work.
PRESET ?= test
JOBS ?= $(shell nproc)
# make fuzz SECONDS=N: seconds per fuzz target
SECONDS ?= 60

.PHONY: all deps build programs test run bench fuzz tsan clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The programs (not the tests) at the release preset's -O2 -Werror, which finds warnings the test
# preset does not; without debug information, which changes no warning and costs build time.
programs: deps
	@cmake --preset check >/dev/null
	@cmake --build --preset programs -j $(JOBS)

# Two tests more than the cores: the long end-to-end tests mostly wait on their daemons and timers
# (three agent tests side by side keep half a core busy), so a slot each would leave the CPU idle.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 2 )))
# A red run ends with what each failed test printed, so that the end of a long log says why.
test: build programs
	@ctest --preset $(PRESET) -j $(TEST_JOBS) || { scripts/test-failures build/$(PRESET); exit 8; }

# make run: the demo, as root. Only the programs it runs, at the release preset (no sanitizers, no
# tests): about 250 compile steps, some 2,300 CPU seconds from an empty cache (see README and docs/demo.md).
RUN_PROGRAMS = qva_filter qv_agent qvc qvm_standin qva_control sealed_key_probe
run:
	@[ "$$(id -u)" -eq 0 ] || { echo "make run: needs root (network namespaces, iptables, the filter's netfilter queues); try: sudo make run" >&2; exit 1; }
	@scripts/install-deps
	@cmake --preset release >/dev/null
	@if [ ! -x build/release/agent/qv_agent ]; then \
		echo "make run: the first build of the demo's programs (release preset) takes some 20 minutes on two cores, 5 on eight (about 2,300 CPU seconds); later runs build only what changed"; fi
	@start=$$(date +%s); cmake --build build/release --target $(RUN_PROGRAMS) -j $(JOBS) && \
		echo "make run: the programs are built ($$(( $$(date +%s) - start )) s)"
	@PRESET=release scripts/run

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@scripts/bench

# The threaded tests of the agent and the filter, and the filter judging a flood on several queues,
# under ThreadSanitizer (a build of its own; not part of make test).
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz $(SECONDS)

clean:
	rm -rf build

# make hunt-stream [HUNT_SECONDS=1800] [HUNT_SEED=N]: the stream hunter's long run (as root) on the
# test build: random TCP segment sequences through a live filter, judged by what the applications
# read, with idle gaps past the filter's time-outs, benign sequences judged for data lost, urgent
# data judged for the reset of both ends, and the later generators' steps (probes, zero windows,
# options, timestamp jumps, SACK, segments over the MSS; the peer's ACKs of a SYN cookie after a
# close). A failing sequence prints itself.
HUNT_SECONDS ?= 1800
.PHONY: hunt-stream
hunt-stream: build
	@tests/e2e/hunt_stream.sh build/test/driver/host/qva_filter build/test/compiler/qvc/qvc \
		build/test/tools/qvfc/qvfc $(HUNT_SECONDS) $(or $(HUNT_SEED),$$(date +%s)) --jobs 6 --idle 0.05 --benign 0.25 --routes 0.15 --reacks 0.2 --mptcp 0.15

# make hunt-state [HUNT_SECONDS=1800] [HUNT_SEED=N]: the connection-state hunter's long run (as root)
# on the test build: real TCP and UDP connections through a live filter and an uninspected twin, with
# closes the filter never saw, reopens of the same ports, forged segments, idle gaps past the time-outs,
# policies installed mid-flow (also between the halves of a word on an inspected UDP flow) and forged
# ICMP errors quoting live and dead flows. A failing sequence prints itself.
.PHONY: hunt-state
hunt-state: build
	@tests/e2e/hunt_state.sh build/test/driver/host/qva_filter build/test/compiler/qvc/qvc \
		build/test/tools/qvfc/qvfc $(HUNT_SECONDS) $(or $(HUNT_SEED),$$(date +%s))

# make hunt-frag [HUNT_SECONDS=1800] [HUNT_SEED=N]: the fragment hunter's long run (as root) on the
# test build: random datagrams cut into fragments of random shapes, sent to the stack alone and
# behind the filter, judged by what the applications read. A failing case prints itself.
.PHONY: hunt-frag
hunt-frag: build
	@tests/e2e/hunt_frag.sh build/test/driver/host/qva_filter build/test/compiler/qvc/qvc \
		build/test/tools/qvfc/qvfc $(HUNT_SECONDS) $(or $(HUNT_SEED),$$(date +%s)) --jobs 12

# make hunt-rules [HUNT_SECONDS=1800] [HUNT_SEED=N]: the rule hunter's long run (as root) on the test
# build: random packet-rule policies in a live filter, each probe judged against the same policy as
# nftables rules in a twin namespace. A failing policy prints itself and the probes judged apart.
.PHONY: hunt-rules
hunt-rules: build
	@tests/e2e/hunt_rules.sh build/test/driver/host/qva_filter build/test/compiler/qvc/qvc \
		build/test/tools/qvfc/qvfc build/test/driver/host/qva_ifaces $(HUNT_SECONDS) $(or $(HUNT_SEED),$$(date +%s))

# make hunt-hooks [HUNT_SECONDS=1800] [HUNT_SEED=N]: the hooks hunter's long run (as root) on the test
# build: random operations on the packet-filter tables and the filter's life under a stream of
# datagrams, judged by what the receivers read. A failing run prints its seed and operations.
.PHONY: hunt-hooks
hunt-hooks: build
	@tests/e2e/hunt_hooks.sh build/test/driver/host/qva_filter build/test/compiler/qvc/qvc \
		build/test/tools/qvfc/qvfc $(HUNT_SECONDS) $(or $(HUNT_SEED),$$(date +%s))

# make bench-hooks [ROUNDS=20]: the hook watch's repair time (as root) on the test build, with the
# legacy tables' tools and with nf_tables repaired in-process, in one run, and their ratio.
.PHONY: bench-hooks
bench-hooks: build
	@tests/e2e/hooks_repair_bench.sh build/test/driver/host/qva_filter $(or $(ROUNDS),20)

# make hunt-integrity [HUNT_SECONDS=1800] [HUNT_SEED=N] [HUNT_FLIPS=0]: the file-integrity hunter's
# long run (as root) on the test build: random file operations over a folder the agent watches, judged
# by the files themselves, with a local user's folders flipped with links during scans unless
# HUNT_FLIPS=0. A failing round prints its seed and operations.
.PHONY: hunt-integrity
hunt-integrity: build
	@FS_HUNTER_FLIPS=$(or $(HUNT_FLIPS),1) tests/e2e/agent_fs_hunter.sh build/test/agent/qv_agent build/test/driver/host/qva_filter build/test/compiler/qvc/qvc \
		build/test/standins/manager/qvm_standin build/test/tests/e2e/sealed_key_probe \
		build/test/tools/qva_control/qva_control \
		$(or $(HUNT_SEED),$$(date +%s)) $(HUNT_SECONDS)

# make hunt-updates [HUNT_SECONDS=1800] [HUNT_SEED=N] [HUNT_SWEEP=1]: the update hunter's long run (as
# root) on the test build: random packages, planted links, kills, full disks and rollbacks against the
# component update thread, and random clients against a relay, judged by the files and by du. Each
# round first takes a slice of the sweep of every kill and full-disk step (five rounds take it whole;
# HUNT_SWEEP=1: the first round takes all of it). A failing round prints its seed and steps.
.PHONY: hunt-updates
hunt-updates: build
	@/usr/bin/python3 tests/e2e/hunt_updates.py --probe build/test/agent/update_probe --libicf build/test/standins/icf/libicf.so \
		--libicfrelay build/test/standins/icf/libicfrelay.so --qvvp build/test/agent/qvvp --seconds $(HUNT_SECONDS) \
		--seed $(or $(HUNT_SEED),$$(date +%s)) $(if $(HUNT_SWEEP),--sweep-slices 1)

# make hunt-sessions [HUNT_SECONDS=1800] [HUNT_SEED=N] [HUNT_EPISODE=N]: the command port's hunter,
# long run (as root) on the test build: a seeded random mix of sessions from many addresses against a
# live agent, and packets forged in the manager's name, while the manager, root's tool, the heartbeats
# and the blacklist are judged. A failing run prints its seed and the operations that ran;
# HUNT_EPISODE starts the real scanner at that episode of the seed.
.PHONY: hunt-sessions
hunt-sessions: build
	@tests/e2e/agent_session_hunter.sh build/test/agent/qv_agent build/test/driver/host/qva_filter \
		build/test/compiler/qvc/qvc build/test/tools/qvfc/qvfc build/test/standins/manager/qvm_standin \
		build/test/tools/qva_control/qva_control build/test/tests/e2e/e2e_probe \
		$(or $(HUNT_SEED),$$(date +%s)) $(HUNT_SECONDS)

# make hunt-config [HUNT_SECONDS=1800] [HUNT_SEED=N]: the hunter of the manager's configurations and
# the agent's secrets, long run (as root) on the test build: signed, foreign, replayed, raced and
# damaged documents, restarts and new secrets against a live agent, judged by openssl, the host and a
# search of all that others read. A failing run prints its seed and the steps that ran.
.PHONY: hunt-config
hunt-config: build
	@tests/e2e/agent_config_hunter.sh build/test/agent/qv_agent build/test/driver/host/qva_filter \
		build/test/compiler/qvc/qvc build/test/standins/manager/qvm_standin \
		build/test/tools/qva_control/qva_control agent/comm/tests/fixtures/support_test.key \
		$(or $(HUNT_SEED),$$(date +%s)) $(HUNT_SECONDS)

# make hunt-logs [HUNT_SECONDS=1800] [HUNT_SEED=N]: the log-rotation hunter's long run on the test
# build: a writer that never pauses, random rotations, every line judged by its number (one run a
# minute, seeds N, N+1, ...; a failing run prints its seed and keeps its files); the collector's
# passes slowed as on a loaded machine in three runs in four.
.PHONY: hunt-logs
hunt-logs: build
	@python3 agent/loginspect/engine/tests/rotation_hunt.py build/test/agent/loginspect/engine/lorix_run \
		agent/loginspect/engine/tests/ruleset --seconds 60 --duration $(HUNT_SECONDS) --symlinks --unterminated \
		--olddir --local-user --slow-passes \
		$(if $(HUNT_SEED),--seed $(HUNT_SEED))
