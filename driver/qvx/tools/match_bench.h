// Matching throughput against Hyperscan (qvx_replay --bench).
#pragma once

// Compiles its rule set with the qvc program at `qvc`; 0, or 1 when the counts differ or a step failed.
int qvx_match_bench(const char* qvc);
