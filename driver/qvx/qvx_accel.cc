// The accelerated automaton walk.
//
// Shape: a hashed bitmap of keys for the keyed states: every state of depth KEY_DEPTH (the first
// KEY_DEPTH bytes of the longer strings) and every shallower one where a string of the set ends; a
// state that accepts only because a suffix of it is such a string (its rule records a copy of its
// failure state's) is not keyed, since the walk enters it through that suffix. Each kind of
// keyed string goes its own way, so that one string of an awkward length costs the others nothing:
// - strings of one to three bytes: keyed where they start, probed at every position, by direct
//   tables outside the bitmap: 256 bits for the strings of one byte (held in a register by the AVX2
//   probe), and a byte per pair of bytes for the strings of two and three, whose bits say which third
//   bytes (by their low three bits) follow the pair; a string of just the pair sets all eight, so one
//   look-up answers both lengths without a second check;
// - in a set mostly of words, the strings of KEY_DEPTH bytes: the hash of their whole first KEY_DEPTH
//   bytes, keyed where they start: hits are the starts of true prefixes, give or take the hash;
// - the other strings of four bytes or more: 4-byte windows (case-folded) of their first bytes,
//   `stride` consecutive windows of each, chosen least frequent in the traffic (window_share: prose
//   by a table of runs of three bytes counted over English documentation, other text and binary by
//   the kinds of their bytes, HTTP by its header names and tokens) and by the set's own statistics,
//   away from the bitmap's bits of the hottest windows; only every stride'th
//   position is probed, since one of any `stride` consecutive positions is probed, every string has
//   a keyed window at a probed position. A window hit is checked a second time before any walk: the
//   first (up to eight) bytes of the keyed strings, read back from the window by each window offset
//   and length that the window's own keys use, hashed into a second bitmap. Words share their windows with the text's own words ("tion",
//   "inte"), which is why words of KEY_DEPTH bytes are keyed by their whole prefix instead.
//   Where a state of KEY_DEPTH bytes has only windows that traffic holds everywhere (a header name),
//   the strings below it are keyed instead, each by windows anywhere in its first TAIL_DEPTH bytes
//   (deep keys); a hit of such a window past the first few bytes is checked by the tail bitmap from
//   the string's start.
// - in such a set of words, on a processor with AVX-512 VBMI, the strings of four to seven bytes are
//   keyed where they start instead (the hash of their bytes and length, in the same bitmap), and the
//   search no longer probes the bitmap at every position: a shift-or over buckets of the keyed strings
//   (see so_block) rules out most positions 64 at a time, at a fraction of a nanosecond each, and
//   only its candidates are probed as above. Three table gathers per eight positions cost more than
//   Hyperscan's whole scan of a byte on such sets; the shift-or's look-ups are single instructions.
// - a hit of a string of KEY_DEPTH bytes or more (a whole prefix, or a window of one) is checked by
//   the bytes after its first KEY_DEPTH too: every string of up to TAIL_DEPTH bytes, and the first
//   TAIL_DEPTH bytes of the longer ones, hashed with their length into a third bitmap. A prefix the
//   traffic holds everywhere ("user-age", a line end and a header name) was a hit and a walk of a
//   dozen bytes at each occurrence.
// Bytes are folded for the keys by setting bit 5, which joins each upper-case letter with its lower
// case (and a few other pairs: a false hit costs a few walked bytes, never a match). One probe per
// position (per stride) into a table of 32 bytes per key stays in the first or second cache level;
// eight positions are probed at once with AVX2 (a gather of the bitmap words). A table gives the
// depth of every state. The bytes that are walked go through a transition table made from the same
// automaton (build_table); automata too large for one step through the image. Where the hits come
// every few bytes, the walk goes on for a while without searching (DENSE_*).
//
// Why the skip is exact. (Below, with the tail check, read TAIL_DEPTH for KEY_DEPTH where a true state
// may have begun before a jump: a position whose hit the check refused starts no string of the set,
// and no state of TAIL_DEPTH bytes, so a state that began there is shallower than TAIL_DEPTH and
// accepts, if at all, only through a suffix, as one that began where no key hit does below
// KEY_DEPTH. So with deep keys: below a state of KEY_DEPTH bytes that is not keyed, every state of
// TAIL_DEPTH bytes and every one with rules of its own is.) A keyed string at q is found at q (a key
// kept where its string starts) or at a probed window q+o, o <= max_back <= TAIL_DEPTH-4. Standing after byte i-1 in a walked state W of
// depth d, let p be the first such hit at or after i-d (positions whose bytes are not all in the
// block count as hits, and so do those whose strings would run past the block; a keyed string that
// starts at q >= i-d passes both checks at its probed window) and c = max(i-d, p-max_back): no keyed
// string starts in [i-d, c), and the walk jumps to c in the root when c > i. After any byte, the
// true state T (the plain walk's) is the longest suffix of the bytes so far that is a state, and W
// the longest that starts at or after the last jump's target v; the suffixes that are states are
// T's failure chain, W among them. Every one that starts before v starts where no keyed string
// starts: a step keeps it so, as the chain only loses members; after a jump to c, a member of the
// new chain that starts before c was one of the old chain (before the old v), or starts at or after
// i-d (one in [v, i-d) would have made W longer), where the search found none. So such a member is
// shallower than KEY_DEPTH (its first KEY_DEPTH bytes are keyed otherwise), T and W differ only in
// the KEY_DEPTH-1 bytes after a jump, and every member of the chain from T down to W only repeats its
// failure state's rules: W accepts exactly when T does, and with the same rules. The match points
// (rule record and distance, in order) are the plain walk's: where W accepts within those bytes, the
// walk takes the record from T, found by walking those KEY_DEPTH-1 bytes again from the root (only
// needed when W is on the failure chain of a state that accepts through a suffix alone, as T then
// is; otherwise T = W), and when the block ends within them its last bytes are walked again the same
// way, so the state left for the next block is the plain walk's.
#include "driver/qvx/qvx_accel.h"

#include <immintrin.h>

#include "compiler/cfg/trie_walk.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_time.h"
#include "driver/qvx/qvx.h"

// Kinds of keyed string for the second check of a hit: window offset 0-4, length 4-8 (o * 5 + length
// - 4), and the deep windows at offsets 5-12 (25 + o - 5). A hit is checked once per kind its
// window's keys use, at most 15 + 8 of them.
constexpr uint32_t MAX_KINDS = 33, MAX_PROBES = 32, DEEP_KIND = 25, DEEP_MIN_BACK = 5;

struct qvx_accel_tag {
    const uint64_t* bits; // the key bitmap, 1 << nbits bits, shared by every kind of key
    uint32_t shift;       // 32 - nbits
    uint32_t n_states;    // states described by depth
    uint32_t keys;        // distinct keys
    // Each kind of keyed string goes its own way, so that one string of an awkward length costs the
    // others nothing:
    // - strings of one to three bytes (bit L of short_lens for length L): keyed where they start,
    //   probed at every position by tables of their own (one_bits, pair_bits), no second check;
    uint8_t short_lens;
    // - with whole_prefix, the strings of KEY_DEPTH bytes or more: the hash of their whole first
    //   KEY_DEPTH bytes, keyed where they start, probed at every position; a hit is checked a second
    //   time by the bytes after them (tail_bits);
    bool whole_prefix;
    // The second check of a whole-prefix hit (null: none): a bitmap of the strings of KEY_DEPTH to
    // TAIL_DEPTH bytes that start with a keyed prefix, and the first TAIL_DEPTH bytes of the longer
    // ones, hashed with their length. A prefix common in the traffic (a header name) is then walked
    // only where the bytes after it may follow.
    const uint64_t* tail_bits;
    uint32_t tail_shift; // 64 - its bits
    // Per slot of first KEY_DEPTH bytes (by their hash): bit L - KEY_DEPTH set for each length L of
    // those strings that begin with bytes of that slot, so that a hit is probed only for those (probed
    // for every length in use, a hit passed by chance at a rate of the lengths times a bit's share).
    const uint16_t* tail_len_of;
    uint32_t tail_len_shift;
    // How deep a true state may be that began before the last jump: KEY_DEPTH, TAIL_DEPTH with the
    // tail check (see walk).
    uint32_t open_depth;
    // - the other strings of four bytes or more: 4-byte windows of their first bytes, `stride`
    //   consecutive windows each, probed every `stride` positions, each hit checked a second time;
    //   a string starts at most max_back bytes before its window.
    bool windows;
    uint8_t stride;
    uint8_t max_back;
    bool avx2;  // the processor has AVX2: eight positions per probe (with shift_or: AVX-512 VBMI)
    // In a set mostly of words, on a processor with AVX-512 VBMI: the strings of four to seven bytes
    // are keyed where they start, by the hash of their bytes and length (mid_lens: bit L for length L)
    // in the same bitmap, no windows; and the search is a shift-or over buckets of the keyed strings
    // (see so_block) whose candidates are checked against the keys one by one.
    bool shift_or;
    // In a set keyed by windows at every position (stride 1), on such a processor: the windows' own
    // shift-or (their four bytes as strings of four) rules out positions before the bitmap is probed;
    // a gather of eight words of the bitmap cost more than the shift-or's look-ups of 64 positions.
    bool so_windows;
    uint8_t mid_lens;
    const uint8_t* so_tables; // SO_PASSES * SO_TABLES tables of 256 bytes (the first of each: 128)
    bool so_byte;             // some bit of the first tables is set
    // After them, per pass, per byte of its live buckets (bit b: bucket b may start at a position):
    // bit L set for each length L of those buckets, so that a candidate is checked only for the
    // lengths that may start there. 256 entries per pass.
    const uint16_t* so_lens;
    uint8_t so_mix[3][128];   // the pair hashes' byte scramblers
    bool jumps; // the walk passes over the bytes the bitmap rules out
    // Some state shallower than KEY_DEPTH accepts only through a suffix (its rule records a copy of
    // its failure state's): such states are not keyed, so in the KEY_DEPTH-1 bytes after a jump an
    // accepting walked state may stand for a longer true one with the same rules (see walk).
    bool suffix_accepts;
    // Per state, a bit set when it is on the failure chain of such a state: only those may stand for
    // a longer one. Null when no state accepts only through a suffix.
    const uint64_t* stand_in;
    // The second check of a window hit (null: none): a bitmap of the keyed strings' first bytes (up
    // to eight), hashed with the offset of their window, probed once per (offset, length) in use.
    const uint64_t* confirm_bits;
    uint32_t confirm_shift; // 64 - its bits
    uint32_t n_probes;
    // Per slot of window keys (the top bits of a window's hash): bit k set when a key of probe k has
    // that slot, so that a hit is checked only for the offsets and lengths of its own window's keys.
    const uint32_t* win_probes;
    uint32_t win_shift;
    uint8_t probe_back[MAX_PROBES];  // how far the string's start lies before the window
    uint64_t probe_mask[MAX_PROBES]; // the string's bytes among the eight read; 0: a deep window
    uint8_t spread[32];              // the window bytes of positions p, p+stride, ... in two lanes
    // The strings of one byte: bit c (a folded byte) set for each.
    uint32_t one_bits[8];
    // The strings of two and three bytes: a byte per pair of bytes (by pair_index), its bit b set for
    // each string of three bytes that begins with the pair and whose third byte has b in its low three
    // bits, all eight for a string of just the pair. Null when the tag has neither.
    const uint8_t* pair_bits;
    const uint8_t* depth; // per state: its depth
    uint64_t bytes;
    // The transition table (null when it would be too large): per state, one entry per byte class,
    // each the next state as the walk needs it (see table_steps).
    const uint32_t* next;
    const uint32_t* row_of;   // per state: its row
    const uint32_t* state_of; // per row: its state
    uint32_t n_classes;
    uint32_t n_rows;       // the image's dense states: state numbers from here on are sparse
    uint64_t inv_classes;  // ceil(2^40 / n_classes): an entry's state number by a multiply
    uint64_t table_bytes;
    const char* limit;     // what kept the tag from its transition table; null when nothing did
    uint8_t byte_class[256];
};

namespace {

constexpr const char* AREA = "net.qvx";
// Bits of the key bitmap per keyed string (rounded up to a power of two: 24 to 48 bytes each), and
// of the second check's bitmap per window key (5 to 10 bytes each). A window hit is checked once per
// (offset, length) in use and passes when any of them finds its bit set: at 16 bits per keyed
// string, with three window keys per string, a sixth of the bits were set and false hits that
// passed were walked (sparse random literals 0.48-0.51 of Hyperscan, 0.53-0.57 at this size).
constexpr uint32_t KEY_BITS_PER_KEY = 192, CONFIRM_BITS_PER_KEY = 40;
constexpr uint32_t MIN_NBITS = 12, MAX_NBITS = 23;
// Blocks shorter than this are walked plainly: the jumps cannot pay for themselves.
constexpr uint32_t MIN_BLOCK = 32;
// Searches that pass over fewer bytes than DENSE_GAP on average, DENSE_RUN of them, make the walk go
// on without searching for the next DENSE_PAUSE bytes. Strings of one or two bytes can make hits
// dense in any text and keep the walk shallow (cheap steps): a tag with such strings pauses for
// longer, and at a slightly wider gap; a tag without them walks deep between hits, and jumps still
// pay where they pass over a dozen bytes. A wide gap costs where the short strings are rare in the
// text: a walked byte waits on a load from a transition table of a few hundred kilobytes, while
// the search passes over 64 positions at a time. At a gap of 128 bytes a set of 1,000 words from
// the manual pages (60-130 matches per 8 KB) walked half of the text plainly (median 0.57 of
// Hyperscan under load; 0.63 at 16), and the sets whose hits come every few bytes pause at either gap.
constexpr uint32_t DENSE_GAP = 12, DENSE_GAP_SHORT = 16, DENSE_RUN = 8, DENSE_PAUSE = 512, DENSE_PAUSE_SHORT = 4096;
// The depth of the states keyed for the strings as long or longer (a window lies at most
// KEY_DEPTH - 4 bytes after its string's start).
constexpr uint32_t KEY_DEPTH = 8;
// The widest stride of the windows.
constexpr uint32_t MAX_STRIDE = 4;
// The bytes a whole-prefix hit's second check reads from the hit on, and its bits per string.
constexpr uint32_t TAIL_DEPTH = 16, TAIL_BITS_PER_KEY = 16;
// Deep keys (see qvx_accel_tag_build): a state of KEY_DEPTH bytes gives way to the strings below it
// when they are at most this many and each has windows at least DEEP_GAIN times rarer in text.
constexpr uint32_t DEEP_MAX_STRINGS = 16, DEEP_GAIN = 16;

constexpr uint32_t FOLD = 0x20202020u;

// Cost of each run of three bytes in English documentation: -log2 of its frequency, less 4, in units of
// 2/3 bit, 0 to 31, as the letters A-Z and a-f; letters by their lower case (classes 0-25 for a-z),
// every other byte as class 26; index (class0 * 27 + class1) * 27 + class2. Counted over 20 MB of the
// text files under /usr/share/doc, taken from the end of the list.
constexpr char TRIPLE_COST[] =
    "STRTTTaffecZcVcefUWceeffcfOSSSTPTfYNffKccMffSSbWfffYeNSTNTMTbNQeLVaaRZVSSMXffePZNMTRJMSXUPUWPQYR"
    "WeSPVVQfcRZLTTTTTTaefbeOWVfVfXRaebfaUcOQTTTQRffUffZfbeffYaPafffcfNQcfcKcRXQffWVRSffQRbXffcRfPTbf"
    "YZcffVfWZXTWffaefYfffcfScacUZaXeZUXLQLPfeQTOfVfTaaSVfecWffbXfeVcfOZfcfZbfbfffWTfaZNefWReZWWaUWfX"
    "STXfffQfPSTTUPSNSLbUJTXRRfSNPMUReUYJPSTQKWXYPccPSeTNfUNXWbUfYfKPYNISWLbOXSWYMQTeaMLOZYcMTGWeebfe"
    "acfbaUbacafXacZfefacTScYXSZaSMfVTbbWNfTPRYaefWfNeefffffffffffebffbffVfffffSMRONKVMXMZMQQPSYYMNMX"
    "YVcNWMSWNaLaaOPcRYSVRVaWHOScYaNXKLfOaIRbNJfVSXbNYfTQNPXSbYWJfWbUZZScffYNSVfefVONfecVffQMffcOaWcO"
    "faafYPefcafacfWafNQXZcSYfZWfVaXTZbfaQaffcfZfQYXYZXbfYSfeXbbYefaVafZfbZfPUQZZTcaaVfbVYXVWfaQZaVbf"
    "bcMWfffZffYWffcYcYfeWfcYaffVaRMNLNONRJPUSPQNNOWPMOSRQXXSGTSMRTTVeWYXOZTaYZQNTTccbXVNTTTTTTffZffW"
    "faXefVbebVffZcOTTTTTTfZacfUafWWfRbfebfaffNTTTTTTffVffaffafffffafeeffNSTQPPPTQRfXPfMUffMTQfQZZWbK"
    "TTTTTTffeffaffccfXffcfffffOfaVfYfafefffbcZffbffYfbfbYXWcffXfefXfffffffffcfafffffWOXUVVfRbfaaNbNW"
    "fbYXPXfcefZUYfcbMfffafeffcVcffacffffffTfffUYfffYfecfffffffeffffffXTceeJfcfNfUfffOfffffVffeRZVbff"
    "fZfffVfffffXYffffafffffUabfeZccfXfffffXfffefffffefWTXbQZbWZXcfPWVOcfNTOPQbRZZXWfffaaffffcbfbXccW"
    "bXefffafYfffffffffffffffffffffffffffOffePfffOfVfffPffffZVfffUcKZaVRReefUfaaacSWcabPeebfWaSSfbfTf"
    "faZffSfUYecXafbfcfXeXfYVWXMNZMZfVSScbeUSLWSfffaacffeXfffXffffffffefbffffffVffcfffffffffffbffXfff"
    "fefffabfefffffffffefffffeeeffeceYYfefVcafbfeZfYUVfZYOcfffffMffffffffWffaefffffffeffcffSONFOOOVTS"
    "OYTUVUSZURRUUUYYWITSPSTSabWcZKULfQaQNKPVffceNTTSTTTfffffeffWffeceUffffcOSTTTNTeYWfeUYfSYfacVRfaf"
    "ffNTTTTSTfTVffcfcXbfWUcefffefOSTSPRSeXRbbRSLUOfOLUYZaXZeJTTTUTTZfVffXaafeXXafVfffZfNcffeWeefSfff"
    "cfaefbceZfZfffSKYaWLVbeNfVVOTNRfPUVPeWfafKPacSQObeTfcUUQTQfUTQVffefbQefbcffffPfffeffcffRfceefffa"
    "OUYZMVSWQbfUWUTQWWOSWeUaVaKHbaXOcffOffcacOffZXZNfffVfRScfPXfefcffffYVTffafefffffTTffcYZffcffffYc"
    "ffUfVafffffWYVZHTZWZYffMEIULfNRUPPaYcaSQfbaZcfcbfcfefYSfXXUSbUcVePcfffffffcffcfffbffcfVfffffYRaS"
    "bMXfeMffUcXQffcfUVcfeNfUecYbWfcXVfbcaaYUfZSYVXfeVfMTeTXNXeYJfcQUYMTaQOXNXXUVfKababcfffaffQNWYXfM"
    "QNfcfffeRaZfYPTfZYffcafZZfbYWefffefSfffVbffeWfffffcffWfefffaffcfffffffffffffffffcfffffXfcZZcTfff"
    "WffffefecceWZfffffffOYfefXfffbfcafbcffffcYfffXfWNNNNONTRQUUPQQRPXRPQSTSWZWHTNTSRTYXTfaUPOZVfOVKZ"
    "RQcTbNSTSTTTZfYcaaWeVffZTfUfbfVfNRTSTTTfWcffXcfTYfWecXfbeffORTTTMTfYPefSabRZfNUYZfafWfKQNOLRLWVT"
    "FYPSMSLVKMOWMbOaVFTTTTTTffTffYbbSVfXafXefeffNbffePfffZffaXffffRbfcfffffXSfZfTfafbfXfffXXfbafOfef"
    "cfSOaPTUNTffaZVTLSXeNLOTLeXbVTYcffffafceffbffaffabUfffffacfffUaafffffffbffXfbefffafUUaZaNcfaOffW"
    "XfUfffaefeffUfPUbefQfefUfffcaUffcbeefeefcWVffeWfffeffWffZfefQbYcffffUcVJbPaWZUfYWPOWTcPUUQaOacfN"
    "UcfcaaefcfYeffVafVacebZfcfQcfffffffffffffffffffUfffffaSbWRNffZSfeabeQcfcYeXcafYZPTYZaUcbUUfabffX"
    "bfbZRYfZfVfMaffWWffPbffVffTffVaccbZfZfNSWOZTbcZWfaMSTbQXRWQfafcaePTefcTfafSfffffbeffecffffffTUff"
    "cafffVfbfefcffYfffffffbXfcfcfffffeeffefffeeefffbcfVZfefafecbfcYcScffcafbfZfcfPcffcefffYfecefYfff"
    "ffcfffffYLLLMMMQPLSSNNOMNUOMKONMUUVGTSPKTTVbZfOPKNfQfNMMVUZXbfNQTQTSTfYPeYXccVXfVQcOeaaRfMOTSROT"
    "cNNeNSTaNWaSVJNRfcVXNPSSQPRTUNeUSVXQVcUSUPcYcUYHSSTOSTYcWeTSROWPYQRRcVaUaULMTTTNQccNccQbXPbfUVQQ"
    "fffffJOfZVPVWaQffTVaRefQXXTXfaTWSQffZTfffUffUcaSffWaabfcfZfUaabWabRffVSWVPXYfQRQbRbZefSXcffRfefb"
    "fbfffZfffFfefZffaWXffcTcfaRfZbfaVffcWcbffffeSPWVPMPRZOacMTYMQeXPXZVbfPcLPPRWMYYeOfbXWXLOfcQXVMbc"
    "WfMNSLMNUOUPRRYWNQTVVLISOWaTWIeTcYfQcfffTWcRfSfTaaOZWfffSOeafOefTVffNcaOVeOMOUffceePfececfffcffX"
    "cafXefYfLfYfffSLSPSLNQTMVWOMMPReLKLWMPaPbHRUOTNYVRQfTQQSOOWWJIOcWfTbIMUQUNUUNPaUUVVSSbQOOMYQYSaK"
    "feZVReUfUffYfPfZfTQWfcefffWOfXaKcZePffefZSYfbXWccffafOPeVfTYeWUfbUZaUWfSScfXbfffMNaPYNafWOffYYaV"
    "MfcZLaeeWccNWWXVSXTWUbcWacUTfXRYWWNfffMafffUffcafbfbfWZefffccffccSJLGKLJMNKMQLLLKHSLJJLNMSRRFTSN"
    "SPTfUNcXPSTcfTSSTNVffffNTTTTTTffcfffffZfffffafffffOTTTTTTfWfffYeXVefbYafaffefNTTTTSTffWffXfZXfff"
    "WfffffffNPTQQRTZfYefUeUaWfLVTccUZbfNTTTTMRffQfeYYZVefUSbbcfeefMbfffbffbfffffffffWffffffffXbfcfbf"
    "ffbfffffefffffffffffbYbNYNUPffbcKcNeTYPVQfXeKfcPcfffcfffffffffefffffffffffbffffcfffZfffffcffffff"
    "ffffffNffcTfcfUfffffPffccaRfffYfXWfffcfffcffeffccffeYffffffXaffbYfffefffaZXcfXYfffffffQYfXXffaff"
    "faOXRPVfIYfPcaWYaPWfefZfffcffcffaffVcfXafcffWfffafffffffffffffffffffeffXQfffNfYfSfffffLfefbfffff"
    "cfWabafSVaeZfecffaWaYZWcfZfZeNcfbcOeaVXcfcfeYUfYZfcfMfbeQfcZfbfeffcfObLfffSTTffccfWZcffffeffcfff"
    "ffffffffffffffccfffffffeffffecffXefffffffZfffeffffffefeffffcacffceffWbfYafefeTfffffZeffYfZfffffN"
    "fffffffffffffffffffffffffffMNNNNNTRPVVQQPQQZROLQRSWQWHZSPZabXfRefSYSZbfRWQXVafaaSXfffafffbfbZfec"
    "ffcffZfffYfWYcTcbffXWefbUfUXfYZcceffbfTYQaeUfffWffffeaffceecfffffUWaVQVYfbVfRPSMTTfOMNfXPSXcKVfe"
    "YcfffTffaZZccfZffYffcffXbffcPfefSffRffecfUUfffffZfRWZfbTfffeffRbbWXffWLYfTfebPZTSUWUcbfcfTTNVbfU"
    "RFcQfffSQafffffffSfffcfefffefcfffffbffffWfffbfffffffffffWffffcfWfffPfffQfffffOfffffbffcVfVSXfeSf"
    "ffYfaWffXfffaZafcYffXObbeQacfSecfTfPcffYYPfffffOVXcZXbfcTffVYSRVfQUSYTYffbRYfffaeWfafeOffYafWebZ"
    "affffTffffffffffffffffffffYfffffaMfefOZffNfffffOZfafcTfffcaVXfXfNYfXXfaecZYbfZTTbfefafNWfWeVffPc"
    "fYfYfUefbWeebffafOOebfTfcfQffTOUUXfQTYffffSaTZfffffffbfffcffffffeffffffTefffcffbUfffffcffaffeffe"
    "cfZffcffeffffffffffffffeffcefYaaffbffaafffffaRffZfWfffffQZcYaZXaTRZfVfaZafaaacfbfffSNPOONORQOTUQ"
    "OPOOWQOMQQPVTUIXSVTQXXYSaUPPKURcMNLVNXbVZOafffefefffffffWfffffcfffffbYffffffXceffffYffXffZffeffc"
    "XfffefffXfaZffYcfXfffffffYWNWNOSUTfPfYOPLTXfLOPPVVUQeHcffbffffWffafXacecefcfefffbafcfffffeffffff"
    "ffVffffffffUbfffaffabfffcfZffeffffffffZUUOPUTPZbYUOTOYRfRKPeScfVbRcfffffffffffffffffffffffffcZff"
    "VXfffZffffcTefWafVfffffZYefaXfbfRJeaZfUfffcfXcffWfXOfecUffcVffccfVfffUfcfffffSUfffTfffUfffeZVeff"
    "VfcfffffUaXXOVSZbVeYQQOOTfOOQNTOfZfORfcfZeffeffbffXcfZefXfffffWfffffffffffeffffffffWffffeaVcacJf"
    "ffOfffXeOcffZWYcffcfRXfbfYffaWfffefacfffXYfffYfRWcffTaaeVffVLcVffZPFffbfafLWFbaYYUcOfYSVPcYfWUUf"
    "efcffTZfffcfffbfffffffffffffffffbSfYfWfffffffZeXcfbfeffffffZcfffffffffffffffffffffffffZcefZefbff"
    "fafcbcUffVfacffffRffefcffffffffffffffffffcffaORPQRQSRPUURQRPQXRPLSQRYVVJaOaYbfQSYcZMTNabfWOOcfSf"
    "fYNVUSWRWWZQZePTYYVfQSZMXXYYaMMfXYLbaKQeOTVZQebTQOPaffTXMQcWOMZPWSfcUXVUZfYUPTfaaXfLeWWNXVWVXYaN"
    "XOfcfQMTYTPafaPVfVXTOffMfZeeZTbfcaSZfcfNfLRaWbQXRLOfbXYMUYYTWWPeZbfbNWfffafffZffZffWefOcfcffcfcc"
    "fceafafeXefbYYfefaaceffffcSSfffZcecSffbcWcfffafffffffbWfffQffSSfXZbfTefVYZafefefTOWZMKYXWMcXLTYU"
    "XbeNOSWffRfLQYcULfTbNffaReQLfWScRffccfPNYMLLNHSNTNSWSNPXbLKPPXSUZIaeTVffZacSeWXHbXePPVQWbfcfPVZV"
    "ePYeRUaaQYYYRfTRMWRaaffMeZffffffffffffffffafTfffffYSaTTMcXcUcWXUWPZbUPUYebeacOPTOUNVXOPcSURTQQfT"
    "MKTXXfYaINXSYLWXFMfWLXRQYfSNORbWfMUHffWeefffffefRffffbPffffbfeUOffaMfffQfcbccYfffbfffffafLYfefcf"
    "ffbfefffcffWfeaffebfeZeZcPfaeWffcafaYfeVRUfefffLSfffafffffffWfZffffcaffeffVQfffMffaRfffceZffffea"
    "ffffZSSROSRRUSQVTTPSQPYRQQTSTZXWIZYTZafZcYfVZOSfZfWTccNfcWSTYfffafffcfffffcffcffffffffaefefcfffc"
    "fabfcfffffefefeffaacffbffacfVcfffffffeefffcfaVeLcVVfacffZaUUefSVXfbafbfZffffffffffffffffcfcffeff"
    "ffZcfffefffbffffffafffffffffeeZeffffefcfffffbfffffffcfffcRfcaZfcPffbbWSfZfUZVefcffcWfcffffffffff"
    "ffffffffffUfffYcffffffffffaffaffbffeffffcecfffffffVfffffafffffccffffaefcfcfefcffffffZffffffffffZ"
    "ZffcffffcffeffefffffffafffWYUZcUfeSUffecSbbfOSeWbffOfUafffYfYfaffeffcffefffefffeVfffffffffffffff"
    "fffffWfffffXffefWffffffffcffffbfcfffefXafcUZYfeZffaYfQfffYZbcffffFafefefffbfffffaffYffffffcfcTba"
    "XZfYcffeSVSfffWRccfcfffbffffZeffffffbfffffffffffffeUfffaeffefWfffcffffYffffffcfffffeffffffffffff"
    "ffffffffffffffffffeffffcffbffcfffffcfefffffffffefffffffaffffffcbZcbXWaaYaZcYaZaeeXYaaWffeSZYZWYf"
    "OYXbaXUSbXfSVTYfWfXXScffQffffeffccfUefaffZeffYfWVffeffZabffYcfYffeVfbfffffaaacfUTfeVffeefSffecXe"
    "ffeffYWaUPRTbbWfaRVQYXfNRNcVYXLfNaffcefffXffTfabffZafXfbfffaffZWbYfffffcfZaffSebffffffUTfefXebfW"
    "ffcafUefZfbZfffffRbXZVUWfcZfaRTOaQfWWTfecfWfPffbfcfffTfffffcfffefcffffffXfffYffZafffffXffcefffff"
    "ffbVcffVfffUfffbfVeffffXfffWfbVfffZfffbffbffWffffeefffffbXfffYfffbfffffQfffcfZffeffVeWYacaYVVcSU"
    "WVZVfVWYVUXffXRZffbbfffTffcffRcfWecVffeffVffffffffYfffffffffffWfffffeUfcfUfffVfffffWfffcfafffbaY"
    "YcWfUffWVffYeYUXfYYWWfafXfMafceZffTUffeffVffTcfffffafYfYbfcfecabYYWWfSfTXZffffeaWafffcfffcfffeff"
    "fffbffffffffUffcafffafffffbffZcfffefffXffffffffafffffffffcffffeffccfefWffccefVeaZcfZbecfffffQWff"
    "fcfffaffefffffffffffffacQSQSRQUTPWURRRQRXQQOTURWWYKaNOSZaPYPcPWUNXUfNHLPSSVQTNNefcVfffVfaZffVcfY"
    "ceYfffffWVfffaefUZefVcfTafZaaUffcfeWWZVbPZabRefbZXXXWUSYffXaffLLUQMRQOUUXVRONURfNLOUQTPRXIWfbWce"
    "beTffbffUcfXYfZfffffPYcZfWffcaffafcRTfNTZcfbfffaWffeWfffcffaffQffaeVbffeffbOMKONPOafcQcOKURaZLMU"
    "ReVbOJbfcfZffcffffffcfffJfffffffeaffaWebaUfZfafabfcYfffafbfUNOUYMaSUOccaVWMTfXPWSYacNfGSfffWfffX"
    "ffaffVfYXcVYfYfcfUWfefSfffYfccffYffcUcbfffafWONMZabMYWcccXOPNcPOUUTMfWeQTfafTWfTXfffcUWcfWWWbecf"
    "efSfffeffffffffffffffffZfffffcafffSeffaffbbfXcffffbffcffYYcUYNaaXWfXacePTZaRTbUXfVbKVcTVQffTPfYY"
    "YXTcfTPYXfVfSbMSZRNNcTeRcWfSVWTfSPSfWfcbcWUffaQfffTffcYfefffbffffeffSSfffeffeaffeecZafXefffffffe"
    "ffffbfffffcfebfcffaffcfbffaWZbcbYYbTffceXaafbVXZffccWKebbeYeefeffcXfeffcfcffZfffYNNMOPOPONTTPONN"
    "NUONNQQPWVPGYXPRebPaNONOZLYQeLQMYaYPOXQUebZMefXSefSefQffYWbYfffUfTQcWZaeXRafaYaaQWeZcYbaefffTWZe"
    "bSfffWcfbeYUfffbZUffcffMQcSOTYYWVcZPNKOTfMMLYXUXVWKQfeYefZfWffcffYefabfbfffffYffffXcffefffcfaffY"
    "ffffffffTYffZcfffffffcfbfffffcffacfZSZNSWfRZbfUQRMWTZTMHUceVZRTcffbffffffffffffffRfafffffebfZUcZ"
    "fcaffefbcbffXaffffffXacYeWffcSffZfUXffcacafefbcKNeaZNfffHffecfPcffZfTffZXfWYffYZfffXffffeYfffWaf"
    "fcfefTcXPLafcVZYRYVOWbfMQQRMcfaNVPXaUUZbVPefLecOYfNUPQbeZffPffcffeffffffffffffffYfffffWWcZfTfcfY"
    "bcfffYfbfefYfffffVYaVYTaTWVfWXZVVZfbVTaWefZfLYfWYZafcYcecffeNfXceafcfYfWcfTZWbVcbcaPSTecfUOSYffW"
    "fcYXfbfMfffeffefecfffcfffffffVaffeXffeefffffcffUffffffffXffffefffefffffffffffffefffVYfaYWYfcffaR"
    "VaZWfYVWTcXfffTffffffefffffffffffffbfffffcPROQQRSQORUQPFQQXONNRQQXWUJZOUUaXQYXWWLKRZPfPUNUNZcXbN"
    "TfffWffaaefWffTffXUfXfffcfWPWYULVYNPcbNYbNafQULTeWfRcNOUXbLWbXNbWNWbOVfQPTQbXfVfIUXNNPVRaTcWOWRT"
    "UaMOOXSNPWYLYbbaWXffObfRefNefSaYUfffffSWXWUMXZSRSVPTYVWaWMPOZWcWTHRfffSfffbfffffXfffffbfffffYSZP"
    "WNSVaYfTXTLVVUYPNQTfQXQQRffWUfffXffffaYfffTfXfffffcWfeaReaZTfeVcTTTYcQbbcafafNXfacScfeRffeefSffc"
    "afVeffOcTVcefQfffeffeffUXffbfYffeffZNeffMffeNffcaZQffXbeZfffWfQVVXEVUZbXaaUUOOSfMRKQTOabZNRfbfYf"
    "ZZUfccPYWefUfXPffYffZfbffffffYffffffffffeUeffffeZccfRfffTfffcfYfffafbfffXfWTaUbLPYTOfWPXWOOeXOLQ"
    "fUfVfJLYWUKPbRMfbPYYNVWMMUUZYeQcJOfffTcafWbbOMUYSfaQTfffPffPQfbaQaffQffcabRbffYcfXefffQVfffXffeW"
    "fffefWffUffffffffZffefffffaffffffffYVfffffcfTUZTcfcfcYfbZTeVVfeTVafXffeMSfffYffcSfffffZfffffffff"
    "cfWLMINNNPOLQRONMMNVNMKMPNSSSGefUOVZfZefYVcZYXfTVRbeaffeXOXecPefXPMaRfbUefUSSUXffYfQMWSWMVaWRfLX"
    "ZbPXfWNPMefffaKWYcTEcZbNffVaWSXfVQcMcafQfNfVZXbfbWffcYZVfffTPXfUfXafTYfcaYQfeQffZccVffaYMZfcfffJ"
    "UbcYTVRcRafTbTVefNUZVfbfVeNTcfaUfffVffbaTZffTbRbffffcXafUPfffffZfYfNfffZVWfbcffaWUfbcRfefYffefcc"
    "fffReafffffXSfafPffYUTafcbWbffPbTfcccfOQbVPNXYaOcVMWZOafaMURPZfWZNOSZcNXfbNafZHZSMbYVWXYXfafFOTP"
    "NNOMYQUVOQORVZVJKVRWaSSHfVcRaWTcYVOMTUaQfOTPeeffacPSXWZKbfVQfbUUcUTbSSKVfYfLfOffffffffffffffffff"
    "efZffffffOVRLLWMYNfMSLRTSbOMKXVTcNaHUbWfNYcRPfaYPUWWZYOMUbeUVUOOYVXOXfMOfcSXUOYfPRMZaYfRbLcTVWca"
    "QaaeUOZNfPfMOLfaabWbMTcebKafbNffacaZebaSceffebfQVVWWPbfWOffUbOWVfXOXbfeffcLefffWcfbWffccafcffYfe"
    "fccPfRVffZOfffWefcYfZYffZbYfffafRYcfcWffROffbccXfffffffffYaXNONOOPPQOQTPPOQOVONMOQPWSUJcWNRccPbR"
    "faTVHUSULONRWTfWcVXfffXfffcfUaffZffeeeYfffffaZfcfceYZcfbXYaUafYYbfeffffRMaffZXffUffeffbVffffWffa"
    "ffPRaMPRXYXYcbRTMUWUKPScaZcfZLefecbfffVffZfZcfecefWfeWffTceXfbfffYffffecYfPccefffffURffaQfffRffc"
    "bfWZeVWeffffUfTYfOQPYZcbebPZPWOfSRTfaWbfcMeffffaffffffffffffefcfffffaZeVcVfTfWffcffbfffcWffeffbX"
    "NbbYLcffMfbfbfTffaUaTYfcRfNYfeeTfffcZffffbWecefffffffOXfZfbfTfcfffffZWffcffffffeVfWYSXfXfQfaQcPS"
    "UfKMTYZTefbPUfSaOZYcRfcOcaMYfQUYfcefVfRfffffffffffffffffffffffeffaTfZbKbefMffUebJfffVaYfcfceQXbX"
    "cTTeQSeVYXTXXfbVQXfceWfFVeYaRcTRKffXYaNYfSOYUafaQfMfOZffbbfYYfHVPfYfPRMZfecfZSYfffZfffffffffcffe"
    "fZfbffffRYfeYefffcffffafffUffefffffYffbfffffefffffffffaffefcffQfXWcWXWeTYfYcbYTcMcOfaecYbNffffff"
    "efffffefffffefffffffcPRPRRQSRPVWQQSQPYPONSTRYUYJeffcffffffffeafefccfefffffaZfffffffffffffcffffff"
    "ffbfffaffffffbffffffffffcfffffffcefffffeffffffaeeefefffffffffffeffffffffecffffffffffffffffffffff"
    "fffffefffffffffffeaffefffffffffffffffffffffffffffffffffffffffffffffffffeafffffefffffcWfffcffYfff"
    "ffYfffffffcfffffffffffffffffffffffffffffffffffffffffffffeffafffffYfffffcfffffffffffVcfffcfffffff"
    "ffffffffefffffcefffffffffffffafffffffffffeffffffffffffffceffefffffffcYfffffffffcffcfffcefffffcff"
    "ffffffffffffffffffffffffffafffffffffffbfffffffYfffffffefffffffcfffffaffffcefffffXffecfffcffffeff"
    "ffffffffffeWPfffMfffNfffffRfeffffffYZfaffffffffffffffffffffffffffeffffcffffffffffffYffffffffefff"
    "ffefffffffffffffffffffeafffffffffffffffffffffffffffffffffffefffffffffffffffffcWYYYaYaVYafYXXYZcY"
    "YZZeXeefRZQMOZRPUQUVNLLZOfPQMXTQeNVQScffWffcTfaXffSefcecWfffZfWUccfNffNTfYUWcSTfaYZUafeZXLTeWeOc"
    "eOQafUaZUcWbRYZZVZaeLIRLMMJOWRRUMMMTLMTKMROSTSVIQaScUcffVffTcZPffZaYVeefXfQTbWfOffcRcfcfbTafYQcO"
    "TcfbfMTfffUfffacfffecffffcbfefYfXMMLPOPLWaWVTPKPMZcOLZNfWSSRafffVfffbfcffffeffcfafffffcUfXSOTeTS"
    "eYYbcYceZQbUfafcfMUaXSSUYXQffaaaSWaXRVYfZfQfMMfaWRbceNfcYeeUbcZOaYWafffNNeabQbbaPccXVfSfeeOcWZff"
    "ZfOSOMOVQNVSRROLMQNaLQLNMOPQVPVfUfYefWbffYaePffSeZafffffVcfefffffffffffffffffXfffffZMfafNffeQffa"
    "XULffZacSfefQfORZUbOeeRMbZaefQUWaVPYaceWeKRcTUOXeRMbVVUWSUfWOURaZcOZKYPNYNZafYaWRTMaSfcSVffbbUcV"
    "RcaZNaffQfffefcffcffffffffTTfffbffYQffWcfZcfUfeefffffYfffffXffffffefffaefcffffffWTZXXZZYbVfeYbYU"
    "NcZSWWeXcfaLcaffXffcZfffccafffffffffZfYMOMONNPOMSTOKOMNVOMLOPOUTUHSQRUZRNUWYTROQWUbQSTXTVYSeQaac"
    "ZYfceUfcWfeTffebeVfffaeWPWVZUffPSffQVTPafLXTTYffafQWXafVcffTfYaecTcfZaffffacfQOTMMORSUWbWOMMVRQK"
    "MMUSVWWfIZffaRfffXffWeaQfeXacTfeZYfSYZVbVffbYffbWfacfaZebffbfeTNaVcNYbaPfTWWXNZfUYXSYWfZfNYPRPUS"
    "MbYfXSOLLTfUPPcRbTaOQefffefffbffeffaffcbfffffffbUeZfRffePcfbYcSYccTVYfcfUfROeXXRfefQfbcecSafabYb"
    "WbfSfNQZYfVfffTfcZbfVbffWNVcfbcfPPfcaPfefTcfeafTXefYcVfffafSaWMcUMUaffaNONVWfQUZNcXeccMHaaZMeeSU"
    "cXQfbPefSecXfffVfTfffffffffffVfffffYffUfffffaYfMfSfafVfefffYcbfffYTefffQNaWZMUfULfRNXVNUfZUTObTf"
    "VeHKXPOLQWWMWbUSRNVcINVTZZZPcISOPSOTUaRcWPOTbMfPTXfeccbeRXfWfXfTfXffffZaffeWfefffffTTefXTffeSfff"
    "ffTffUfcffffffZZffeffffffffcffffffeffefffUbcaefffffffbPMZbffNcafffffTaZbfYfecbfaZZfaffefbffffUfT"
    "KMLMNLONKRNMMFKLTMKJOOLTRTEYLOPWWQZNcRNTNZTcNRMWRaRVcLYfecWffeafbaffRffZVfXfffXfaPafbTaeNWfeSZZQ"
    "PfYYcVebfefQTeXfQfecPffYefQecZZYcffffeLPUPKSSPTSYUQMMRRQJIUVRTMfaJQffYTefbTffXbeRccaYfWfffffNfff"
    "fVfffXffeYcUffTfeefffaaULeZaGYVYKfbWRULYWMSVFfacSfKNSMVOOTabZWMLLHQcUPLUNfacWSafffWfffcfcfbfceff"
    "cfefbfffaYcfcTfffVfefffZfffffbfffffUVaeZLfefRfXfafRffcNefTefOfQTfefSfffaffLffRTfbfeVfeYbfVRfffQf"
    "ZfaffffeTbfebfZfffRfUUPNRUVQXPVRRPNMOfKQPTWVWYfITfbPVfcfXcfVceUXfTFVObZfbfLfffffffffffffffffffZW"
    "fffffaLeTeKXfeKebTRaKWeZXXLfaaPeMVbSYQZbWRfXUYaSUcTVRRaYfVcJRfVbNffUPfcRYYOFfOXacfffQbLPWZVWWaeW"
    "fZbaSbReLQSffeffbUVbffXaffXffbefeffffffffeffaMfcfReTfTfcfffQffUffffffffWcfafffffffffYfffeZbRfbfe"
    "ffUXebeeacZafePbXVKcaYZbcYfffLVfeYXffbbfcacfafffbbcfcffbUKLKLMLPMLRSNNMLMTMLKOONTQUFfZbYffOccfcM"
    "fSfffSWPcfefffWXYUWPceXXRYNWXbVfXQRUaefXfFRfSePUfPVfWZffXcccXNfeffffVYefaOcXbPfbebbRQfYaYcfbfcfW"
    "baYUYffZaefUYPccfQMWRbcffWLbefffMfffffZafcffccaafcfffSXcabTVPPSffUaeXZfZRfVbefbUPYfffZfffaffceea"
    "fffcfefffffZacRQWfRffcfMfReafNORcTfcfaVZfffffffXUfffffffffceffffcfVfefVffUYfabffaffaccYfffffUPeX"
    "OMTYSRcXHcSVbeaZMXefbXbMTNPeMQcfVfcbQSRQfaUcYcffffPRWKMTVPRNYPRUOUUaRPOQYTfTTOffffffffafffbZfffc"
    "eSUfffcfTYcYMTaPYXfcQZeUMfZPRbccfcfNcfffffffefffeffeffefXfffffcQWNZMYVaOcWMZMUQcOQRWTefWbOPZXfKf"
    "bQNcaSZZbZfQSMTXcfYXMQZVTMQUNLfaVYROOfWSOTeefZaKfffccfffWffcfaffffWfffffffaVfefZffccffcbecfffbcf"
    "fVfffRZfffXfffefffffcfffffffffffbbffcfZffYfffefccffeafbcbffPVZcfaffffffffZefffcfccffffRZffffffaV"
    "ffbbccafeffaffffWYSVPSWURPUZZSQUTUfURTUVScXbNeYXVffRaPZVLePfZfNNOcVfcebSffffafffYffffffcfeffafff"
    "cfcfVffaffZcefbafYefeaffZffffVafffZffeffffffccbfYfcfffffXWWSOVbeZXcXNRLYWfJQWfbaSYeKafffffffYffZ"
    "cfZYfTafefffffceeaTYffffffebffWffcYffffffRcffecfffefffffZfeeffbfffffaQcQNPZSeccVTSQPXfQQTZUfefcV"
    "fffffffffffffffffffffffffffffffcfffWfffffafffefaffffffUfffcfffWfffffYccfffefffefYZfWfafffbfffYfZ"
    "ffXVfefcaffPZcecbfffcfffffcfffecbfffffUffUeffZTPaSSfXaZfRYYYffaecZceeeafffffZcfcfcffeffffeffYfff"
    "fffffffffffffffffffffffbefefaXffcffbffceffcbffffffZfebcRffeefScfWWcfcbWcfcbbfTbfYcacfccfffcfVbfb"
    "aZZfffffYfffffffffffSffaefefffffeffaXfffafffcffffffffffffXffcfaVfffffffffffffffffffffffffcffffff"
    "ffffecffffffffffefffTafcfffffffffffffffffefeffcYffffffffffffffffffffffffffaSSNRTTUSSYUVTQURWSRRT"
    "TTacWJcYUXZYbbOfWScRfVfLOOfZZfPcVYfffcfffWfffffbffbfcYfffYfZYffffffYfffZffUffbafffeffYYcfffaffcc"
    "fffffYcffcfffffbfUTNfSRfYfSffScSfffQVbfRcbafQfffeefffaffcffcffZfeZfffffcfffeWffffffcfffffecfffff"
    "fcSQfefMcffNffaffRffffcffffVfcefUPZXafcZTNaNbWfVPKfffZbZWfffffffffffffffffffffffffffafffafffffff"
    "ffefffefffcfffUfffeUfffVffffeVfffffffffWfbYfffcfffbffffcXfffffefcfffYYfaeScafYfcTcfcXffVcffafffO"
    "fbefccfceacWfVVZfLacRfaeffQZfffafffefffffUffZfTffffffZfffffffffffffffffffefffffffOeffXeffMfYeffS"
    "ffffaffffefYZfffUfaYXfTaafQVfeZZZcefYeObfceecfZcfffcfYffeefffffffXffefffffeffbfXfffccffccffcTaff"
    "fffffYfffffffffffffffffecfffffffcfffffffffffffQffcQfffffffffffefcfffffffffaffeYfffZfcffffefefffe"
    "ffbfffffSfcffcffffffeefffffffffffffbQSRRRRUURWWTRTRRaSQPSTRYWXMaZUVZfacfffZNUfcfWaacZbcffWZfceaa"
    "fffffffeaffccfXffeffYYefcPZfWaffSbfVafcffbfffffVeccbYcXfZfefeffcfccfYfffffWfbOQacffcffZUYeefTRff"
    "cfbVfTcfcaeWffcffbffZffYbfXfffffUfffffffeffffffffffffffffffaXfffYfffYfffZfeffffWfffffffZXXZXafff"
    "ffaSVYfffRQcefffeZfffffeffffffffffffefffffffffYefcfffbfffffffffffffffffceeceXeffXfffffcfffafefff"
    "efaXfffZfffbffSafZcffffcfffffbbfffZfeffffefccfffefafffcfVfffcbVfffffafaebfYfaZffffffSffePebfXffR"
    "ZfPafQbbebefffSffffffffffffffffefffaffffffefffRffffffcfffffebYfffeffcZcaeWffeVffWceVeffaWcfffffW"
    "VZWTPZeZSefZUYUZfQTURcffefMcfefZfWffffeeffUefaeffffffXcfafZeffcffecefffeffffecffacffccffeafffffe"
    "fffcfffffffcefbbffffcfffZefcffcceffScfTafbTaeafZffffcaVffbUfZbffUQfffcfcecfffceefffffffefffeWPRN"
    "RRQTRRUVRRSSRYRPPSTSTVXLcccVbfSWefZUPQcccWTWaeefcYTZfffUfffXffZffXffeccQfffYfaXfefYffYebeTffSbcc"
    "ffbfffffYTffaVeffZffffeZfeZffYffffZYUaaSPefcfffSaRUffTQUfYfZffTcffaffffWffafbYffZbaaffffffcfffTf"
    "ffaffeWaXbfaZfcfWfffcWfffZfffYfffffZffffefffffffffeZTfcXffcbXQfeffaXffffbfYeffffffefffcffffffefe"
    "fZffebbcffcfffafffffafffffffffffXYffcOffcVfcYbfUfffcfffffcfaYQffXfffVffTWfTaffVaYfffffURfNfWffYX"
    "fffffSfefbRffffffXcSecfbcbfbcfaTZWfWUYMeffccYSfffLWZWRfeffcQYfSfNbfffZfSffffffeffffffffffffccfff"
    "ffaYffeWfffMeffeacffffffcffefaZcRXWXbYTfaUcYYYZXYOcYWfbUOcfefOffOYffUffaffXZeffffXfRZccfcffZbfXb"
    "cXfbfSUYfZffbbUUfffWfffefffffefffffffffffZWfffeffXbfffffNffVffffffffWfefcffffffffffffffffffefffb"
    "YffaffffffffcfefffffffffWfXffffWfffaeffffaffffffffffaUNNNOPOQQNSRPPPNNXOOMQQOXVWJaWXWfcTbefUWeVf"
    "XfXPQcZefccVefffefffaffeffcfffffbfcfafXccfffffefefZecaffefcfffffbeZfffcfffafffffafffcfffffffcabW"
    "QYYccXZXXWVVbaQVbZZacXcNffefffefXffffffffXfffffcffbefffaffffffffffffcffffffffeTfffRfffcfffbcTfff"
    "ffafffffYYeccUbbffVZObTaPfaUbfeffcfYffffffffffffffZfffffffffffeZffeffffefffffZfffffffffcffeeffZe"
    "ffOfffffVffffeffffffbWfffZfffcfffffcffffffffffeTcfffcfffffeffeafffffffefafZfcffcccfffaaZTXXfZafa"
    "XcffcYefffffffYffcffZffcffYfffffeefffffffffffffffffffeffffffYfffaffeefffffffffefffffffWffceaffZc"
    "ffffffffffZffffffcafffcffccfffffcffffffffffZaffafffcfefYbaaeffZafffffcbZafffffffffffffcffffffffe"
    "fffaeffcffffffefffffbffffffffZffffffffffffffffffffffffffaYaeeefafffYeZaeaffTafffeffVaeffYfffYffe"
    "ffZffffbffffaZWUUWUWVaXXcXVWRUYfYRYXZYaccONMLJNMPVOXUKQIYLaKKMNOQYYYGLOONJOUYNVbOYWMXfKSUKcebLSI"
    "JNNOMORKPOXHOSEPYLRROPUXSYIKONMIORSJXWPVQIXePTNNZVXSbINOMNONTUQYcOMKTVRLNRTMZKXaILOONMNVZJcfNXQJ"
    "TbLNTKcXZYfIQVRRMXaTFbcOSPOOfNXOOcacRQPLccVLfUZNcVJTaMWaJWFSaWfUcMUTQMULQRUSWTLHPOZSJLZUYacaPMXZ"
    "WQaaZSYZZZYNUVVLYPYWeZeSQQWVLXeUPbaUXRRVbTWYTZVeUWSLXVTLXTYHcXSUYLWfZUOPYZYYWNJVSNKWZXKRTYUZJTWV"
    "RWNYZYPbOKVWVLYTaOZfVZWEPfWUWLXZeZeLVMRTbJYRYYRRUKVKfJQNNPRaZaPKTUULTVSMaSOTTLRfIRQHcXQNcJZeabce"
    "aeVcebaeccafaXOfcafcSNYRUHSYVLbaRTZNVeVQUMVVWUZQMVNVJXULLZPQOOKHVMQIKTRYMWMNRPLIQaGKZVNSaHVZJPPR"
    "cQRLVOYUTPVfabSUVMVKeLbNJMWSYWfVQKXUYLWRaOfWTOVQZfWQXSacUaaKLZXeMcULJfebYeMTeMVZSeQcScRTWTVVTeVX"
    "eYYSVYWeSUSVYaUUWLOcbePfffTffaWcMbabffTaZfYeSOXZcRWfTSfbOTZTXfYXfYfabUZPFHFGHHFFILNHIIJHPIFGIKJL"
    "MOA";
static_assert(sizeof TRIPLE_COST == 27 * 27 * 27 + 1);

// The class of a byte in TRIPLE_COST.
inline uint32_t pair_class(uint8_t c)
{
    c |= 0x20;
    return c >= 'a' && c <= 'z' ? uint32_t(c - 'a') : 26;
}

inline uint32_t key_hash(uint32_t key, uint32_t shift)
{
    return (key * 0x9E3779B1u) >> shift;
}

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v; // x86-64: bytes p[0..3] in bits 0..31
}

inline bool bit_test(const uint64_t* bits, uint32_t h) { return (bits[h >> 6] >> (h & 63)) & 1; }

// A pair of bytes (bits 0-15 of v) as an index of 12 bits: bits 0-4 and 6 of each. Bit 5 is the
// fold; bit 7 joins the bytes above 127 with those below, which costs a false hit where they are
// found, never a match.
constexpr uint32_t PAIR_ENTRIES = 1u << 12;
inline uint32_t pair_index(uint32_t v)
{
    const uint32_t t = v & 0x5F5F, u = (t & 0x1F1F) | (t >> 1 & 0x2020);
    return (u & 0x3F) | (u >> 2 & 0xFC0);
}

// Whether a string of two or three bytes may start at the bytes x (bits 0-23).
inline bool pair_hit(const uint8_t* pair_bits, uint32_t x)
{
    return (pair_bits[pair_index(x)] >> (x >> 16 & 7)) & 1;
}

// Whether a string of one to three bytes starts at the four folded bytes x.
inline bool short_candidate(const qvx_accel_tag* a, uint32_t x)
{
    if ((a->one_bits[(x & 0xFF) >> 5] >> (x & 31)) & 1)
        return true;
    return a->pair_bits && pair_hit(a->pair_bits, x);
}

inline uint64_t confirm_hash(uint64_t x, uint32_t probe, uint32_t shift)
{
    return ((x ^ (uint64_t(probe + 1) * 0x632BE59BD9B4E019ull)) * 0x9E3779B97F4A7C15ull) >> shift;
}

inline uint64_t tail_hash(uint64_t lo, uint64_t hi, uint32_t len, uint32_t shift)
{
    return ((lo * 0x9E3779B97F4A7C15ull ^ hi ^ uint64_t(len) << 59) * 0xD6E8FEB86659FD93ull) >> shift;
}

// Whether a string of the set may start at a whole-prefix hit p: its first bytes (all of a string
// of up to TAIL_DEPTH bytes, else the first TAIL_DEPTH) are in the tail bitmap for some length in
// use. A hit too near the block's end to be read stands.
inline bool tail_ok(const qvx_accel_tag* a, const uint8_t* data, uint32_t p, uint32_t len)
{
    if (!a->tail_bits || p + TAIL_DEPTH > len)
        return true;
    uint64_t lo, hi;
    __builtin_memcpy(&lo, data + p, 8);
    __builtin_memcpy(&hi, data + p + 8, 8);
    lo |= 0x2020202020202020ull;
    hi |= 0x2020202020202020ull;
    for (uint32_t lens = a->tail_len_of[(lo * 0x9E3779B97F4A7C15ull) >> a->tail_len_shift]; lens; lens &= lens - 1) {
        const uint32_t n = uint32_t(__builtin_ctz(lens)); // bytes after the prefix
        const uint64_t h = tail_hash(lo, n == 8 ? hi : hi & ((uint64_t(1) << (8 * n)) - 1), n + KEY_DEPTH, a->tail_shift);
        if ((a->tail_bits[h >> 6] >> (h & 63)) & 1)
            return true;
    }
    return false;
}

// Whether a keyed string may start at a hit's window: its first bytes, read back from the window by
// each offset in use, are in the second bitmap, and for the strings of KEY_DEPTH bytes or more the
// bytes after them pass the tail check. A string too near the block's end to be read stands.
inline bool confirmed(const qvx_accel_tag* a, const uint8_t* data, uint32_t p, uint32_t len)
{
    if (!a->confirm_bits)
        return true;
    for (uint32_t probes = a->win_probes[key_hash(load32(data + p) | FOLD, a->win_shift)]; probes;
         probes &= probes - 1) {
        const uint32_t k = uint32_t(__builtin_ctz(probes)), back = a->probe_back[k];
        if (p < back)
            continue; // the string would start before the block, before the search began
        if (!a->probe_mask[k]) {
            // A deep window: the string's first TAIL_DEPTH bytes (all of a shorter one) by the tail check.
            if (tail_ok(a, data, p - back, len))
                return true;
            continue;
        }
        if (p - back + 8 > len)
            return true;
        uint64_t x;
        __builtin_memcpy(&x, data + p - back, 8);
        uint64_t h = confirm_hash((x | 0x2020202020202020ull) & a->probe_mask[k], k, a->confirm_shift);
        if (((a->confirm_bits[h >> 6] >> (h & 63)) & 1) && (~a->probe_mask[k] || tail_ok(a, data, p - back, len)))
            return true;
    }
    return false;
}

// The hash of a whole prefix from its two folded halves (bytes 0-3 and 4-7).
constexpr uint32_t PREFIX_MUL1 = 0x9E3779B1u, PREFIX_MUL2 = 0x85EBCA77u;
inline uint32_t prefix_hash(uint32_t lo, uint32_t hi, uint32_t shift)
{
    return (((lo * PREFIX_MUL1) ^ hi) * PREFIX_MUL2) >> shift;
}

// The bits of eight hashes in the bitmap, as a mask of 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i bits8(const int* words, __m256i h)
{
    __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(h, 5), 4);
    return _mm256_slli_epi32(_mm256_srlv_epi32(w, _mm256_and_si256(h, _mm256_set1_epi32(31))), 31);
}

// The bit of each of eight keys in the bitmap, as a mask of 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i lookup8(const int* words, __m256i keys, __m256i mul, __m128i shift)
{
    return bits8(words, _mm256_srl_epi32(_mm256_mullo_epi32(keys, mul), shift));
}

// Eight positions p .. p+7 of a whole-prefix tag (bytes p .. p+15 read): a mask with bit k set when
// the eight bytes from p+k hash to a set bit.
__attribute__((target("avx2"))) inline uint32_t prefix8(const int* words, const uint8_t* at, __m128i shift)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6, 7, 5, 6, 7, 8, 6, 7,
                                            8, 9, 7, 8, 9, 10);
    const __m256i four = _mm256_set1_epi8(4);
    __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    __m256i lo = _mm256_or_si256(_mm256_shuffle_epi8(x, spread), _mm256_set1_epi32(int(FOLD)));
    __m256i hi = _mm256_or_si256(_mm256_shuffle_epi8(x, _mm256_add_epi8(spread, four)), _mm256_set1_epi32(int(FOLD)));
    __m256i h = _mm256_xor_si256(_mm256_mullo_epi32(lo, _mm256_set1_epi32(int(PREFIX_MUL1))), hi);
    h = _mm256_srl_epi32(_mm256_mullo_epi32(h, _mm256_set1_epi32(int(PREFIX_MUL2))), shift);
    return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(bits8(words, h))));
}

// The short keys (strings of one to three bytes) of eight positions q .. q+7 (bytes q .. q+10 read):
// the one-byte strings from their table held in a register, the others from the pairs' table.
__attribute__((target("avx2"))) inline uint32_t short8(const qvx_accel_tag* a, const uint8_t* at)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6, 7, 5, 6, 7, 8, 6, 7,
                                            8, 9, 7, 8, 9, 10);
    __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    __m256i keys = _mm256_or_si256(_mm256_shuffle_epi8(x, spread), _mm256_set1_epi32(int(FOLD)));
    __m256i hit = _mm256_setzero_si256();
    if (a->short_lens & 2) {
        const __m256i one = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a->one_bits));
        __m256i b = _mm256_and_si256(keys, _mm256_set1_epi32(0xFF));
        __m256i w = _mm256_permutevar8x32_epi32(one, _mm256_srli_epi32(b, 5));
        hit = _mm256_slli_epi32(_mm256_srlv_epi32(w, _mm256_and_si256(b, _mm256_set1_epi32(31))), 31);
    }
    if (a->pair_bits) {
        // pair_index lane by lane, then the bit of the third byte in the pair's byte of the table
        __m256i t = _mm256_and_si256(keys, _mm256_set1_epi32(0x5F5F));
        __m256i u = _mm256_or_si256(_mm256_and_si256(t, _mm256_set1_epi32(0x1F1F)),
                                    _mm256_and_si256(_mm256_srli_epi32(t, 1), _mm256_set1_epi32(0x2020)));
        __m256i i = _mm256_or_si256(_mm256_and_si256(u, _mm256_set1_epi32(0x3F)),
                                    _mm256_and_si256(_mm256_srli_epi32(u, 2), _mm256_set1_epi32(0xFC0)));
        __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(a->pair_bits), _mm256_srli_epi32(i, 2), 4);
        __m256i bit = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(i, _mm256_set1_epi32(3)), 3),
                                       _mm256_and_si256(_mm256_srli_epi32(keys, 16), _mm256_set1_epi32(7)));
        hit = _mm256_or_si256(hit, _mm256_slli_epi32(_mm256_srlv_epi32(w, bit), 31));
    }
    return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
}

// The windows of eight positions p, p+s, ..., p+7s (bytes p .. p+4s+15 read): bit k set when the
// window at p+ks hashes to a set bit.
__attribute__((target("avx2"))) inline uint32_t windows8(const int* words, const uint8_t* at, uint32_t stride,
                                                         __m256i spread, __m256i mul, __m128i shift)
{
    __m256i x = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * stride)), 1);
    __m256i keys = _mm256_or_si256(_mm256_shuffle_epi8(x, spread), _mm256_set1_epi32(int(FOLD)));
    return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(lookup8(words, keys, mul, shift))));
}

constexpr uint32_t NONE = ~0u;

// One round of 16 strides from p, its bytes read at `src` (the block's own bytes at p, or a copy of
// them): the first position below `valid_end` that is a hit of a key kept where its string starts,
// or a window hit that passes the second check, whichever comes first; NONE when there is none.
template <bool WIN, bool WHOLE, bool SHORT>
__attribute__((target("avx2"))) inline uint32_t round_avx2(const qvx_accel_tag* a, const uint8_t* data, uint32_t len,
                                                           const uint8_t* src, uint32_t p, uint32_t valid_end,
                                                           __m256i spread)
{
    const int* words = reinterpret_cast<const int*>(a->bits);
    const __m256i mul = _mm256_set1_epi32(int(0x9E3779B1u));
    const __m128i shift = _mm_cvtsi32_si128(int(a->shift));
    const uint32_t stride = WIN ? a->stride : 1, round = 16 * stride;
    uint32_t first = NONE;
    if (WHOLE || SHORT)
        for (uint32_t q = 0; q < round && first == NONE && p + q < valid_end; q += 8) {
            uint32_t m = 0, mw = 0;
            if (WHOLE)
                mw = prefix8(words, src + q, shift);
            if (SHORT)
                m = short8(a, src + q);
            if (valid_end - (p + q) < 8) {
                m &= (1u << (valid_end - (p + q))) - 1;
                mw &= (1u << (valid_end - (p + q))) - 1;
            }
            if (WHOLE && a->tail_bits) {
                // Prefix hits before the first short hit, in order, until one passes the second check.
                for (; mw; mw &= mw - 1) {
                    const uint32_t b = mw & -mw;
                    if (m && b > (m & -m))
                        break;
                    if (tail_ok(a, data, p + q + uint32_t(__builtin_ctz(mw)), len)) {
                        m |= b;
                        break;
                    }
                }
            } else {
                m |= mw;
            }
            if (m)
                first = p + q + uint32_t(__builtin_ctz(m));
        }
    if (WIN) {
        uint32_t m = windows8(words, src, stride, spread, mul, shift) |
                     windows8(words, src + 8 * stride, stride, spread, mul, shift) << 8;
        for (; m; m &= m - 1) {
            uint32_t at = p + uint32_t(__builtin_ctz(m)) * stride;
            if (at >= first || at >= valid_end)
                break;
            if (confirmed(a, data, at, len))
                return at;
        }
    }
    return first;
}

// Rounds of 16 strides: the first position that is a hit of a key kept where its string starts, or a
// window hit that passes the second check, whichever comes first (*found set); else the position
// where the rounds stopped: a multiple of the stride past p, or past every position whose first
// KEY_DEPTH bytes lie in the block (the block's last bytes are probed from a copy padded with zeros,
// so that only positions in the block count).
template <bool WIN, bool WHOLE, bool SHORT>
__attribute__((target("avx2"))) uint32_t search_avx2(const qvx_accel_tag* a, const uint8_t* data, uint32_t p,
                                                     uint32_t len, bool* found)
{
    const uint32_t stride = WIN ? a->stride : 1, round = 16 * stride;
    const __m256i spread = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a->spread));
    // The last window probe reads up to p+12*stride+15, the last prefix probe up to p+round+7.
    for (; p + round + 16 <= len; p += round) {
        uint32_t first = round_avx2<WIN, WHOLE, SHORT>(a, data, len, data + p, p, NONE, spread);
        if (first != NONE) {
            *found = true;
            return first;
        }
    }
    if (p + KEY_DEPTH > len)
        return p;
    // Fewer than round + 16 bytes are left: one or two rounds over a copy (the second reads up to
    // 2 * round + 15 of it).
    const uint32_t valid_end = len - KEY_DEPTH + 1;
    uint8_t copy[2 * MAX_STRIDE * 16 + 16] = {};
    __builtin_memcpy(copy, data + p, len - p);
    for (uint32_t q = 0; p + q < valid_end; q += round) {
        uint32_t first = round_avx2<WIN, WHOLE, SHORT>(a, data, len, copy + q, p + q, valid_end, spread);
        if (first != NONE) {
            *found = true;
            return first;
        }
    }
    return valid_end;
}

// The shift-or search. Every keyed string (its first KEY_DEPTH bytes at most) is put in one of
// SO_PASSES * 8 buckets, each of strings of one length; a position is a candidate when, for some
// bucket, every hash of its bytes that the bucket's length covers is the hash of the same bytes of
// one of the bucket's strings. The hashes of a position p: its folded byte (for the strings of one
// byte), the pairs of bytes at p+j, p+j+1 for j < KEY_DEPTH-1 by one hash, and those at j = 0 and 1
// by a second one. Each hash has a table of 256 bytes, a bit per bucket set where no string of the
// bucket has that hash there (and clear for the buckets the hash does not cover); a position's bytes
// of all tables or'ed have a clear bit for each bucket it may start. AVX-512 VBMI looks up 64
// positions in one instruction per table (vpermi2b looks up 128 bytes; two of them and a blend by
// the index's top bit, 256), so a position costs a fraction of a nanosecond, and a candidate is then
// checked against the keys themselves (so_confirm), only for the lengths of the buckets it passed
// (a candidate probed for every length cost more than the shift-or's look-ups). Sorted strings share buckets, so that those with
// the same first bytes share their hashes; each length's share of buckets follows its estimated
// false hits.
constexpr uint32_t SO_PASSES = 2, SO_TABLES = 10, SO_BUCKETS = 8 * SO_PASSES;
// Shift-or for sets of words with at least this many keyed strings (below, its tables cost more bytes
// per string than the probes' bitmap), and at most (the buckets fill up beyond).
constexpr uint32_t SO_MIN_KEYS = 200, SO_MAX_KEYS = 3000;
// Bits of the key bitmap per keyed string when it only checks the shift-or's candidates.
constexpr uint32_t SO_BITS_PER_KEY = 64;

// A byte folded (bit 5 set) in seven bits: bits 0-4, 6 and 7 of it.
inline uint32_t so_index(uint8_t c) { return (c & 0x1Fu) | (c >> 1 & 0x60u); }
// The hashes of a pair of bytes (eight bits each).
inline uint32_t so_pair_a(const qvx_accel_tag* a, uint8_t c0, uint8_t c1)
{
    return ((so_index(c0) << 1) & 0xFFu) ^ a->so_mix[0][so_index(c1)];
}
inline uint32_t so_pair_b(const qvx_accel_tag* a, uint8_t c0, uint8_t c1)
{
    return a->so_mix[2][so_index(c0)] ^ a->so_mix[1][so_index(c1)];
}

// The hash of a keyed string of four to seven bytes (folded, `len` of them in v) in the bitmap.
inline uint32_t mid_hash(uint64_t v, uint32_t len, uint32_t shift)
{
    return prefix_hash(uint32_t(v), uint32_t(v >> 32) ^ (len * 0x27D4EB2Fu), shift);
}

// Bytes of the shift-or's tables: the look-ups, then the lengths of the live buckets.
constexpr size_t SO_LOOKUP_BYTES = SO_PASSES * SO_TABLES * 256, SO_BYTES = SO_LOOKUP_BYTES + SO_PASSES * 256 * 2;

// Whether a keyed string of one of the lengths `lens` (bit L for L bytes) starts at p (p + KEY_DEPTH
// <= the block's length), give or take the hashes.
inline bool so_confirm(const qvx_accel_tag* a, const uint8_t* data, uint32_t p, uint32_t lens = ~0u)
{
    uint64_t y;
    __builtin_memcpy(&y, data + p, 8);
    y |= 0x2020202020202020ull;
    if ((lens & 0xE) && a->short_lens && short_candidate(a, uint32_t(y)))
        return true;
    if ((lens >> KEY_DEPTH & 1) && bit_test(a->bits, prefix_hash(uint32_t(y), uint32_t(y >> 32), a->shift)))
        return true;
    for (uint32_t m = a->mid_lens & lens; m; m &= m - 1) {
        const uint32_t len = uint32_t(__builtin_ctz(m));
        if (bit_test(a->bits, mid_hash(y & ((uint64_t(1) << (8 * len)) - 1), len, a->shift)))
            return true;
    }
    return false;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i so_lut128(const uint8_t* t, __m512i i)
{
    return _mm512_permutex2var_epi8(_mm512_loadu_si512(t), i, _mm512_loadu_si512(t + 64));
}

// A look-up of 256 bytes; top: the lanes whose index has its top bit set.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i so_lut256(const uint8_t* t, __m512i i,
                                                                                __mmask64 top)
{
    __m512i lo = _mm512_permutex2var_epi8(_mm512_loadu_si512(t), i, _mm512_loadu_si512(t + 64));
    __m512i hi = _mm512_permutex2var_epi8(_mm512_loadu_si512(t + 128), i, _mm512_loadu_si512(t + 192));
    return _mm512_mask_blend_epi8(top, lo, hi);
}

// so_index of 64 bytes lane by lane; bit 7 holds another byte's bit, which the look-ups ignore.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i so_index64(const uint8_t* at)
{
    const __m512i x = _mm512_loadu_si512(at);
    return _mm512_ternarylogic_epi32(_mm512_set1_epi8(0x1F), x, _mm512_srli_epi16(x, 1), 0xCA);
}

// The shift-or of 64 positions at `at` (bytes at .. at+70 read): bit k set when position at+k is a
// candidate; live[q][k] its live buckets of pass q (a set bit for each bucket it may start). Each
// hash is made once and looked up in every pass's table in turn, which keeps the vectors in
// registers.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline uint64_t so_block(const qvx_accel_tag* a,
                                                                                const uint8_t* at,
                                                                                uint8_t (*live)[64])
{
    const uint8_t* t = a->so_tables;
    __m512i s[SO_PASSES], idx[3];
    __m512i cur = idx[0] = so_index64(at);
    // The byte tables rule out only the strings of one byte and the empty buckets: without either
    // they are all clear.
#pragma GCC unroll 4
    for (uint32_t q = 0; q < SO_PASSES; ++q)
        s[q] = a->so_byte ? so_lut128(t + q * SO_TABLES * 256, cur) : _mm512_setzero_si512();
#pragma GCC unroll 8
    for (uint32_t j = 0; j + 1 < KEY_DEPTH; ++j) {
        const __m512i next = so_index64(at + j + 1);
        if (j < 2)
            idx[j + 1] = next;
        const __m512i pa = _mm512_xor_si512(_mm512_add_epi8(cur, cur), so_lut128(a->so_mix[0], next));
        const __mmask64 top = _mm512_movepi8_mask(pa);
#pragma GCC unroll 4
        for (uint32_t q = 0; q < SO_PASSES; ++q)
            s[q] = _mm512_or_si512(s[q], so_lut256(t + (q * SO_TABLES + 1 + j) * 256, pa, top));
        cur = next;
    }
#pragma GCC unroll 2
    for (uint32_t j = 0; j < 2; ++j) {
        const __m512i pb = _mm512_xor_si512(so_lut128(a->so_mix[2], idx[j]), so_lut128(a->so_mix[1], idx[j + 1]));
        const __mmask64 top = _mm512_movepi8_mask(pb);
#pragma GCC unroll 4
        for (uint32_t q = 0; q < SO_PASSES; ++q)
            s[q] = _mm512_or_si512(s[q], so_lut256(t + (q * SO_TABLES + KEY_DEPTH + j) * 256, pb, top));
    }
    uint64_t m = 0;
#pragma GCC unroll 4
    for (uint32_t q = 0; q < SO_PASSES; ++q) {
        m |= _mm512_cmpneq_epi8_mask(s[q], _mm512_set1_epi8(-1));
        _mm512_storeu_si512(live[q], _mm512_ternarylogic_epi32(s[q], s[q], s[q], 0x55)); // not s
    }
    return m;
}

// The windows' shift-or, its tables held in registers for a whole search. Every bucket holds windows
// (strings of four bytes), so only the pair tables of the first three pairs and the second hashes of
// the first two are looked up, in one pass of 8 buckets: its five tables and the three scramblers fit
// in the vector registers, and the blocks of a search load none of them again. The two passes of the
// words' search, each block loading its tables, took a third of the time of held-out HTTP-like
// streams under 500 rules keyed by windows; one pass passes more candidates to the bitmap (0.34 a
// block there, 1 in 20 of them in it) and cost 0.75-0.8 of the time a pass over them (two passes with
// their tables in registers: 0.9).
constexpr uint32_t SO_WIN_TABLES = 5;

struct so_win_luts {
    __m512i mix[3][2];
    __m512i t[SO_WIN_TABLES][4];
};

__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void so_win_load(const qvx_accel_tag* a,
                                                                                           so_win_luts* l)
{
#pragma GCC unroll 3
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t h = 0; h < 2; ++h)
            l->mix[k][h] = _mm512_loadu_si512(a->so_mix[k] + 64 * h);
#pragma GCC unroll 5
    for (uint32_t j = 0; j < SO_WIN_TABLES; ++j) {
        const uint8_t* t = a->so_tables + (j < 3 ? 1 + j : KEY_DEPTH + j - 3) * 256;
        for (uint32_t h = 0; h < 4; ++h)
            l->t[j][h] = _mm512_loadu_si512(t + 64 * h);
    }
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i so_reg128(const __m512i* t,
                                                                                              __m512i i)
{
    return _mm512_permutex2var_epi8(t[0], i, t[1]);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i so_reg256(const __m512i* t,
                                                                                              __m512i i)
{
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(i), _mm512_permutex2var_epi8(t[0], i, t[1]),
                                  _mm512_permutex2var_epi8(t[2], i, t[3]));
}

// The windows' shift-or of 64 positions at `at` (bytes at .. at+66 read): bit k set when a window of
// some bucket may start at at+k.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline uint64_t so_win_block(
    const so_win_luts& l, const uint8_t* at)
{
    __m512i idx[4];
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 4; ++j)
        idx[j] = so_index64(at + j);
    __m512i s = _mm512_setzero_si512();
#pragma GCC unroll 3
    for (uint32_t j = 0; j < 3; ++j) {
        const __m512i pa = _mm512_xor_si512(_mm512_add_epi8(idx[j], idx[j]), so_reg128(l.mix[0], idx[j + 1]));
        s = _mm512_or_si512(s, so_reg256(l.t[j], pa));
    }
#pragma GCC unroll 2
    for (uint32_t j = 0; j < 2; ++j) {
        const __m512i pb = _mm512_xor_si512(so_reg128(l.mix[2], idx[j]), so_reg128(l.mix[1], idx[j + 1]));
        s = _mm512_or_si512(s, so_reg256(l.t[3 + j], pb));
    }
    return _mm512_cmpneq_epi8_mask(s, _mm512_set1_epi8(-1));
}

// The candidates of the last 64 positions the shift-or looked at in a block (base NONE: none yet):
// the next search of the same block, which starts past the last hit, takes them from here.
struct so_last {
    uint32_t base = ~0u;
    uint64_t mask = 0;
    uint8_t live[SO_PASSES][64];
};

// The lengths of the strings that may start at the k'th position of a shift-or block.
inline uint32_t so_lengths(const qvx_accel_tag* a, const uint8_t (*live)[64], uint32_t k)
{
    uint32_t lens = 0;
    for (uint32_t q = 0; q < SO_PASSES; ++q)
        lens |= a->so_lens[q * 256 + live[q][k]];
    return lens;
}

// Whether a candidate of the shift-or at q is a hit: a keyed string of the lengths its buckets allow
// starts there, or (WIN) its window is in the bitmap and passes the second check.
template <bool WIN>
inline bool so_hit(const qvx_accel_tag* a, const uint8_t* data, uint32_t q, uint32_t len, const uint8_t (*live)[64],
                   uint32_t k)
{
    if (WIN)
        return bit_test(a->bits, key_hash(load32(data + q) | FOLD, a->shift)) && confirmed(a, data, q, len);
    return so_confirm(a, data, q, so_lengths(a, live, k));
}

// The first position from p where a keyed string starts, or (WIN) a window hit that passes the
// second check (*found set), else where the search stopped: past every position whose first
// KEY_DEPTH bytes lie in the block.
template <bool WIN>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t search_so(const qvx_accel_tag* a,
                                                                         const uint8_t* data, uint32_t p,
                                                                         uint32_t len, bool* found, so_last* last)
{
    // The windows' tables in registers for the search (their blocks' candidates need no live buckets).
    so_win_luts luts;
    if constexpr (WIN)
        so_win_load(a, &luts);
    auto block = [&](const uint8_t* at, uint8_t (*live)[64]) __attribute__((target("avx512f,avx512bw,avx512vbmi"),
                                                                          always_inline)) {
        return WIN ? so_win_block(luts, at) : so_block(a, at, live);
    };
    if (p >= last->base && p - last->base < 64) {
        for (uint64_t m = last->mask >> (p - last->base) << (p - last->base); m; m &= m - 1) {
            const uint32_t k = uint32_t(__builtin_ctzll(m)), q = last->base + k;
            if (so_hit<WIN>(a, data, q, len, last->live, k)) {
                *found = true;
                return q;
            }
        }
        p = last->base + 64;
    }
    for (; p + 64 + KEY_DEPTH - 1 <= len; p += 64) {
        last->base = p;
        last->mask = block(data + p, last->live);
        for (uint64_t m = last->mask; m; m &= m - 1) {
            const uint32_t k = uint32_t(__builtin_ctzll(m)), q = p + k;
            if (so_hit<WIN>(a, data, q, len, last->live, k)) {
                *found = true;
                return q;
            }
        }
    }
    if (p + KEY_DEPTH > len)
        return p;
    // Fewer than 64 + KEY_DEPTH - 1 bytes are left: the last positions from a copy.
    const uint32_t valid_end = len - KEY_DEPTH + 1;
    uint8_t copy[64 + KEY_DEPTH] = {};
    __builtin_memcpy(copy, data + p, len - p);
    uint8_t live[SO_PASSES][64];
    for (uint64_t m = block(copy, live) & ((uint64_t(1) << (valid_end - p)) - 1); m;
         m &= m - 1) {
        const uint32_t k = uint32_t(__builtin_ctzll(m)), q = p + k;
        if (so_hit<WIN>(a, data, q, len, live, k)) {
            *found = true;
            return q;
        }
    }
    return valid_end;
}

// The first position at or after `from` where a keyed string may start: no keyed string starts in
// [from, result). Positions whose first KEY_DEPTH bytes run past the block count as starts. *pos:
// the hit that gave it; strings may start anywhere from the result up to it (a window's string
// starts up to max_back bytes before it).
uint32_t next_candidate(const qvx_accel_tag* a, const uint8_t* data, uint32_t from, uint32_t len, uint32_t* pos,
                        so_last* last)
{
    const uint32_t back = a->windows ? a->max_back : 0;
    auto start = [&](uint32_t p) {
        *pos = p;
        return p > from + back ? p - back : from;
    };
    uint32_t p = from;
    if (a->shift_or) {
        bool found = false;
        if (a->avx2)
            p = search_so<false>(a, data, p, len, &found, last);
        else
            for (; p + KEY_DEPTH <= len && !found; p += !found)
                found = so_confirm(a, data, p);
        *pos = found ? p : len;
        return p > from ? p : from;
    }
    if (a->so_windows && a->avx2) {
        bool found = false;
        p = search_so<true>(a, data, p, len, &found, last);
        if (found)
            return start(p);
    } else if (a->avx2) {
        bool found = false;
        const unsigned kind = unsigned(a->windows) << 2 | unsigned(a->whole_prefix) << 1 | unsigned(a->short_lens != 0);
        switch (kind) {
        case 1: p = search_avx2<false, false, true>(a, data, p, len, &found); break;
        case 2: p = search_avx2<false, true, false>(a, data, p, len, &found); break;
        case 3: p = search_avx2<false, true, true>(a, data, p, len, &found); break;
        case 4: p = search_avx2<true, false, false>(a, data, p, len, &found); break;
        case 5: p = search_avx2<true, false, true>(a, data, p, len, &found); break;
        case 6: p = search_avx2<true, true, false>(a, data, p, len, &found); break;
        case 7: p = search_avx2<true, true, true>(a, data, p, len, &found); break;
        default: break;
        }
        if (found)
            return start(p);
    }
    const uint64_t* bits = a->bits;
    const uint32_t shift = a->shift, stride = a->windows ? a->stride : 1;
    for (uint32_t phase = (p - from) % stride; p + KEY_DEPTH <= len; ++p, phase = phase + 1 == stride ? 0 : phase + 1) {
        const uint32_t x = load32(data + p) | FOLD;
        if (a->whole_prefix && bit_test(bits, prefix_hash(x, load32(data + p + 4) | FOLD, shift)) &&
            tail_ok(a, data, p, len))
            return start(p);
        if (a->short_lens && short_candidate(a, x))
            return start(p);
        if (a->windows && phase == 0 && bit_test(bits, key_hash(x, shift)) && confirmed(a, data, p, len))
            return start(p);
    }
    uint32_t c = start(p > from ? p : from);
    *pos = len; // every position from here on counts as a start
    return c;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The prefilters of one converted configuration, owned by whoever keeps the configuration.

struct qvx_accel_set {
    const qvx_filter_set* fs;
    uint32_t ntags;
    qvx_accel_tag* tag[QVX_NTAGS];
    qvx_rule_fact* facts[QVX_NTAGS]; // per tag with patterns, null without memory
};

namespace {

// Counts of the 4-grams of the set's strings: open addressing over folded keys, 0 = empty (a folded
// key always has bit 5 of its first byte set, so it is never 0).
struct gram_counts {
    uint32_t* key;
    uint32_t* count;
    uint32_t mask;

    bool init(uint32_t n)
    {
        uint32_t cap = 1024;
        while (cap < 2 * n)
            cap *= 2;
        key = static_cast<uint32_t*>(gf_zalloc(sizeof(uint32_t) * cap));
        count = static_cast<uint32_t*>(gf_zalloc(sizeof(uint32_t) * cap));
        mask = cap - 1;
        return key && count;
    }
    void release()
    {
        gf_free(key);
        gf_free(count);
    }
    uint32_t find(uint32_t k) const
    {
        uint32_t j = (k * 0x9E3779B1u) & mask;
        while (key[j] && key[j] != k)
            j = (j + 1) & mask;
        return key[j] == k ? count[j] : 0;
    }
    uint32_t* at(uint32_t k)
    {
        uint32_t j = (k * 0x9E3779B1u) & mask;
        while (key[j] && key[j] != k)
            j = (j + 1) & mask;
        key[j] = k;
        return &count[j];
    }
};

inline uint32_t gram_at(const uint8_t* str, uint32_t o)
{
    return uint32_t(str[o] | 0x20) | uint32_t(str[o + 1] | 0x20) << 8 | uint32_t(str[o + 2] | 0x20) << 16 |
           uint32_t(str[o + 3] | 0x20) << 24;
}

int triple_cost(uint32_t a, uint32_t b, uint32_t c)
{
    char v = TRIPLE_COST[(a * 27 + b) * 27 + c];
    return v >= 'a' ? v - 'a' + 26 : v - 'A';
}

// The transition table: the image's automaton for its shallow states (depth TABLE_DEPTH or less, where
// text keeps the walk) with every failure chain followed in advance and the bytes that every state
// treats alike joined in one class, so that a step is one load from a row of a few dozen words
// instead of a 1 KB row or a list search down the failure chain. Its entries are computed by the
// image's own step, so the table is that automaton, not a copy of its rules. Deeper states step
// through the image's sparse lists, which keep a string's states in a few bytes each (a table row
// per state would cost a cache line per byte of a long string), and come back to the table as soon as
// the failure chain reaches a shallow state.
//
// Entry: bit 31 the next state accepts; bits 27-30 its depth, 15 standing for 15 or more (the walk
// never jumps from so deep); bits 0-26 for a state of depth TABLE_DEPTH or less the index of its
// row's first entry (row number times the class count), for a deeper one its state word.
constexpr uint32_t ENTRY_ACCEPT = 1u << 31, ENTRY_ROW = (1u << 27) - 1, DEEP = 15, TABLE_DEPTH = 4;
static_assert(TABLE_DEPTH < DEEP);
// Tables above this many entries are not made (the walk then steps through the image).
constexpr uint64_t MAX_TABLE_ENTRIES = uint64_t(1) << 24;

// The entry of a state: its word's accepting bit, its depth, the index of its row's first entry.
inline uint32_t table_entry(uint32_t word, uint32_t depth, uint32_t row_start)
{
    uint32_t d = depth < DEEP ? depth : DEEP;
    return (word & QVX_SW_ACCEPT) << 31 | d << 27 | row_start;
}

// The entry of the state named by an image word, shallow or deep.
inline uint32_t entry_of(uint32_t word, const uint8_t* depth, const uint32_t* row_of, uint32_t n_classes)
{
    uint32_t st = word >> 2, d = depth[st];
    return d <= TABLE_DEPTH ? table_entry(word, d, row_of[st] * n_classes)
                            : table_entry(word, d, word & ~QVX_SW_ACCEPT);
}

inline uint8_t fold_letter(uint32_t c) { return uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The states that get a row, breadth first (the queue's head, `reached` states in all): those of
// depth TABLE_DEPTH or less; their number in *n. Null without memory.
uint32_t* table_order(const uint32_t* queue, uint32_t reached, const uint8_t* depth, uint32_t* n)
{
    *n = 0;
    while (*n < reached && depth[queue[*n]] <= TABLE_DEPTH)
        ++*n;
    auto* order = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * (*n + 1)));
    if (order)
        __builtin_memcpy(order, queue, sizeof(uint32_t) * *n);
    return order;
}

// Two bytes share a class when every state takes them to the same state: the same dense column, and
// the same treatment in the sparse lists (both absent from every list, or the same letter in either
// case). A sparse state's step searches its list, then its failure chain, which ends in a dense row,
// so bytes alike in both are alike everywhere.
bool build_table(qvx_accel_tag* a, const qvx_tag_patterns* tp, const uint8_t* depth, const uint32_t* order,
                 uint32_t n_table)
{
    const uint32_t n_states = tp->n_states.get(), n_rows = tp->n_rows.get(), n_sparse = tp->n_sparse.get();
    const qv::be32* rows = tp->rows.get<const qv::be32>();
    const qv::be32* words = tp->sparse.get<const qv::be32>();
    bool listed[QVX_SPARSE_END + 1] = {};
    for (uint32_t k = 0; k < n_sparse; ++k)
        listed[words[k].get() & QVX_SPARSE_BYTE_MASK] = true;
    uint64_t column_hash[256] = {};
    for (uint32_t st = 0; st < n_rows; ++st)
        for (uint32_t c = 0; c < 256; ++c)
            column_hash[c] = (column_hash[c] ^ rows[st * 256 + c].get()) * 0x100000001B3ull;
    uint32_t rep[256], rep_key[256], n_classes = 0;
    for (uint32_t c = 0; c < 256; ++c) {
        uint32_t key = listed[fold_letter(c)] ? fold_letter(c) : QVX_SPARSE_END;
        uint32_t k = 0;
        for (; k < n_classes; ++k) {
            if (rep_key[k] != key || column_hash[rep[k]] != column_hash[c])
                continue;
            uint32_t st = 0;
            while (st < n_rows && rows[st * 256 + c].get() == rows[st * 256 + rep[k]].get())
                ++st;
            if (st == n_rows)
                break;
        }
        if (k == n_classes) {
            rep[k] = c;
            rep_key[k] = key;
            ++n_classes;
        }
        a->byte_class[c] = uint8_t(k);
    }
    uint64_t entries = uint64_t(n_table) * n_classes;
    if (!n_table || entries > MAX_TABLE_ENTRIES || entries > ENTRY_ROW) {
        a->limit = "its transition table would be too large";
        return false;
    }
    auto* next = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * entries));
    auto* row_of = static_cast<uint32_t*>(gf_zalloc(sizeof(uint32_t) * n_states));
    auto* state_of = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * n_table));
    bool ok = next && row_of && state_of;
    for (uint32_t r = 0; ok && r < n_table; ++r) {
        state_of[r] = order[r];
        row_of[order[r]] = r;
    }
    for (uint32_t r = 0; ok && r < n_table; ++r) {
        uint32_t st = state_of[r], w = st << 2 | (st >= n_rows ? QVX_SW_SPARSE : 0);
        for (uint32_t k = 0; ok && k < n_classes; ++k) {
            uint32_t t = st < n_rows ? rows[st * 256 + rep[k]].get() : qvx_tag_step(tp, w, uint8_t(rep[k]));
            // The image check keeps a state past the last out; the walk would not survive it either.
            ok = (t >> 2) < n_states;
            if (ok)
                next[r * n_classes + k] = entry_of(t, depth, row_of, n_classes);
        }
    }
    a->next = next;
    a->row_of = row_of;
    a->state_of = state_of;
    if (!ok) {
        a->limit = next && row_of && state_of ? "its automaton leaves its states" : "no memory for its transition table";
        qvx_accel_tag_drop_table(a);
        return false;
    }
    a->n_classes = n_classes;
    a->n_rows = n_rows;
    a->inv_classes = ((uint64_t(1) << 40) + n_classes - 1) / n_classes;
    a->table_bytes = sizeof(uint32_t) * (entries + uint64_t(n_states) + n_table);
    a->limit = nullptr;
    return true;
}

// Whether accepting state s reports rules of its own: its rule records differ from those of its
// failure state (the longest proper suffix of its string that is a state), which it otherwise only
// repeats, in a copy of its own. A state that accepts only through a suffix is entered by the walk
// through that suffix, which is keyed where it starts.
bool own_rules(const qvx_tag_patterns* tp, uint32_t s)
{
    const qv::be32* first = tp->first_rule.get<const qv::be32>();
    const auto* rules = tp->rules.get<const qvx_pattern_rule>();
    const uint32_t f = tp->fail.get<const qv::be32>()[s].get() >> 1, n_rules = tp->n_accept_rules.get() + 1;
    uint32_t r = first[s].get(), q = f < tp->n_states.get() ? first[f].get() : 0;
    if (!q)
        return true;
    for (; r < n_rules && q < n_rules; ++r, ++q) {
        if (__builtin_memcmp(&rules[r], &rules[q], sizeof(qvx_pattern_rule)) != 0)
            return true;
        if (rules[r].flags.get() & QVX_RULE_LAST)
            return false;
    }
    return true;
}

// The states that get a key: those of depth KEY_DEPTH, and the shallower ones that report rules of
// their own (`word`: a string of the set ends there).
inline bool keyed(uint32_t depth, bool word)
{
    return depth == KEY_DEPTH || (depth < KEY_DEPTH && depth > 0 && word);
}

// The string of state s (depth bytes), from the breadth-first tree: its parent and last byte.
void state_string(uint32_t s, const uint32_t* parent, const uint8_t* byte, uint32_t depth, uint8_t* out)
{
    for (uint32_t k = depth; k > 0; --k) {
        out[k - 1] = byte[s];
        s = parent[s];
    }
}

// Text that HTTP traffic holds everywhere: request and status lines, header names with the line end
// before them and the ": " after, and the values and tokens most requests and responses carry. A
// window of a string that lies inside it is hit at nearly every request, whatever its letters'
// frequency in prose ("host", "cook", "r-ag", "post" are rare in documentation).
constexpr char HOT_HTTP[] =
    "GET / HTTP/1.1\r\nPOST / HTTP/1.0\r\nHEAD PUT DELETE OPTIONS PATCH CONNECT HTTP/1.1 200 OK\r\n"
    "HTTP/1.0 304 Not Modified 404 Not Found 302 Found 301 Moved Permanently 500 Internal Server Error\r\n"
    "\r\nHost: www.\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/ Safari/ Firefox/ Linux; Android iPhone; CPU OS like Mac OS X curl/ Wget/ python-requests/"
    "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"
    "\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.5\r\nAccept-Charset: utf-8"
    "\r\nAccept-Ranges: bytes\r\nConnection: keep-alive\r\nConnection: close\r\nKeep-Alive: timeout="
    "\r\nCookie: \r\nSet-Cookie: session=; path=/; HttpOnly; Secure; expires=; domain="
    "\r\nReferer: http://https://\r\nOrigin: \r\nContent-Type: text/plain; charset=UTF-8"
    "\r\nContent-Type: application/json\r\nContent-Type: application/x-www-form-urlencoded"
    "\r\nContent-Type: multipart/form-data; boundary=\r\nContent-Length: \r\nContent-Encoding: gzip"
    "\r\nContent-Disposition: attachment; filename=\r\nTransfer-Encoding: chunked"
    "\r\nCache-Control: no-cache, no-store, must-revalidate, private, public, max-age=\r\nPragma: no-cache"
    "\r\nAuthorization: Basic \r\nAuthorization: Bearer \r\nWWW-Authenticate: Basic realm="
    "\r\nDate: Mon, Tue, Wed, Thu, Fri, Sat, Sun, Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec GMT"
    "\r\nServer: Apache nginx\r\nLocation: \r\nLast-Modified: \r\nETag: \r\nExpires: \r\nVary: "
    "\r\nIf-Modified-Since: \r\nIf-None-Match: \r\nRange: bytes=\r\nUpgrade-Insecure-Requests: 1"
    "\r\nUpgrade: websocket\r\nX-Forwarded-For: \r\nX-Forwarded-Proto: \r\nX-Requested-With: XMLHttpRequest"
    "\r\nX-Powered-By: \r\nX-Frame-Options: \r\nStrict-Transport-Security: \r\nAccess-Control-Allow-Origin: "
    "\r\nSec-Fetch-Mode: \r\nDNT: 1\r\n\r\n"
    "index.html .htm .php .asp .jsp .js .css .png .jpg .gif .ico .com .org .net /images/ /static/ /api/ "
    "favicon.ico robots.txt <!DOCTYPE html><html><head><title></title><meta <link <script </script> <div "
    "class=\"\" href=\"\" src=\"\" id=\"\" style=\" type=\"text/javascript\"</div></body></html>";

// Marks a bit of the key bitmap among the folded windows in the table of hot windows (a folded window
// has bit 5 of its first byte set, a bit number bit 31 clear).
constexpr uint32_t HOT_BIT = 1u << 31;

// Calls f(window, weight) for each folded window of HOT_HTTP and of the runs of blanks and line ends
// (folded: a space or a NUL, '-' or a CR, '*' or a LF), which are everywhere.
template <class F>
void hot_windows(F f)
{
    for (uint32_t o = 0; o + 5 <= sizeof HOT_HTTP; ++o)
        f(gram_at(reinterpret_cast<const uint8_t*>(HOT_HTTP), o), 1);
    static constexpr uint8_t blank[3] = {' ', '-', '*'};
    for (uint32_t r = 0; r < 81; ++r) {
        const uint8_t w[4] = {blank[r % 3], blank[r / 3 % 3], blank[r / 9 % 3], blank[r / 27]};
        f(gram_at(w, 0), 8);
    }
}

// The classes of folded bytes for the estimate of traffic other than prose: letters, digits, blanks
// (a folded blank is a space or a NUL), signs and line ends (a folded CR is '-', LF '*'), and the bytes
// from 0x80 on, which binary data is full of.
enum byte_kind : uint8_t { K_LETTER, K_DIGIT, K_BLANK, K_SIGN, K_HIGH, N_KINDS };

inline byte_kind kind_of(uint8_t c)
{
    c |= 0x20;
    if (c >= 'a' && c <= 'z')
        return K_LETTER;
    if (c >= '0' && c <= '9')
        return K_DIGIT;
    return c == ' ' ? K_BLANK : c >= 0x80 ? K_HIGH : K_SIGN;
}

// In tenths of a bit: -log2 of the share of a byte of each kind (the first of a window), of the next
// byte's kind after each kind (runs of a kind go on: words, numbers, NUL padding, binary), and of a
// byte among those of its kind. Digits are a kind of their own, rarely mixed into letters except in
// identifiers; binary has NULs and high bytes in runs, seldom beside text.
constexpr uint16_t KIND_FIRST[N_KINDS] = {12, 40, 27, 27, 33};
constexpr uint16_t KIND_NEXT[N_KINDS][N_KINDS] = {
    {3, 55, 25, 30, 65}, // after a letter
    {40, 5, 20, 20, 60}, // after a digit
    {10, 33, 15, 30, 25}, // after a blank
    {10, 25, 25, 25, 40}, // after a sign
    {40, 50, 17, 40, 10}, // after a high byte
};

inline uint32_t byte_bits(uint8_t c)
{
    switch (kind_of(c)) {
    case K_LETTER: return 47;
    case K_DIGIT: return 33;
    case K_BLANK: return 0;
    case K_HIGH: return 60; // one folded pair of 128 bytes
    default:
        c |= 0x20;
        if (c == '-' || c == '*')
            return 20;
        return c == ':' || c == '/' || c == '.' || c == '=' || c == ',' || c == ';' ? 30 : 50;
    }
}

// Estimated share of the positions of traffic that hold the window at o, in units of 2^-40: the
// largest of three estimates, since a window must be rare in every kind of traffic the engine scans.
// - prose: its two runs of three bytes by TRIPLE_COST (2/3 bit a unit, the second run counted at
//   half, as it overlaps); only for windows of letters, blanks and signs, since that table counts a
//   digit and a high byte as a blank;
// - other text and binary: a chain over the kinds of its bytes (KIND_*);
// - HTTP: a window inside HOT_HTTP (hot: its folded windows) is held by nearly every request, the
//   more so the more places it has there ("cont" begins four header names, "nt-t" one); so is a run
//   of blanks and line ends; and a window whose bit in the key bitmap (`shift`) is one of theirs is
//   hit wherever they are (hot: those bits too, with HOT_BIT set).
uint64_t window_share(const uint8_t* str, uint32_t o, const gram_counts& hot, uint32_t shift)
{
    const uint32_t g = gram_at(str, o);
    if (const uint32_t n = hot.find(g))
        return uint64_t(n < 8 ? n : 8) << (40 - 9);
    if (hot.find(HOT_BIT | key_hash(g, shift)))
        return uint64_t(8) << (40 - 9);
    bool prose = true;
    uint32_t bits = KIND_FIRST[kind_of(str[o])] + byte_bits(str[o]);
    for (uint32_t k = 0; k < 4; ++k) {
        const byte_kind b = kind_of(str[o + k]);
        prose &= b != K_DIGIT && b != K_HIGH;
        if (k)
            bits += KIND_NEXT[kind_of(str[o + k - 1])][b] + byte_bits(str[o + k]);
    }
    bits /= 10;
    uint32_t prose_bits = 40;
    if (prose) {
        int c = 0;
        for (uint32_t k = 0; k < 2; ++k)
            c += triple_cost(pair_class(str[o + k]), pair_class(str[o + k + 1]), pair_class(str[o + k + 2]));
        prose_bits = 7 + uint32_t(c) / 3;
    }
    bits = bits < prose_bits ? bits : prose_bits;
    return uint64_t(1) << (40 - (bits < 39 ? bits : 39));
}

// The least share of text (window_share) of a run of `stride` consecutive windows of a string of d
// bytes that begins at an offset from `from` to `to`.
uint64_t least_run_share(const uint8_t* str, uint32_t d, uint32_t stride, uint32_t from, uint32_t to,
                         const gram_counts& hot, uint32_t shift)
{
    uint64_t least = ~uint64_t(0);
    for (uint32_t o = from; o <= to && o + stride + 3 <= d; ++o) {
        uint64_t sum = 0;
        for (uint32_t k = 0; k < stride; ++k)
            sum += window_share(str, o + k, hot, shift);
        least = sum < least ? sum : least;
    }
    return least;
}

// The windows of a string of depth d (4 or more, at most TAIL_DEPTH) for a stride: the run of
// `stride` consecutive windows least found in text, by window_share less what the set's other
// strings share (a window that many strings share costs its hits once). Its first offset.
uint32_t best_run(const uint8_t* str, uint32_t d, uint32_t stride, gram_counts& grams, const gram_counts& hot,
                  uint32_t shift)
{
    uint64_t w[TAIL_DEPTH];
    for (uint32_t o = 0; o + 4 <= d; ++o)
        w[o] = window_share(str, o, hot, shift) / *grams.at(gram_at(str, o));
    uint32_t best = 0;
    uint64_t best_share = ~uint64_t(0);
    for (uint32_t o = 0; o + stride <= d - 3; ++o) {
        uint64_t sum = 0;
        for (uint32_t k = 0; k < stride; ++k)
            sum += w[o + k];
        if (sum < best_share) {
            best_share = sum;
            best = o;
        }
    }
    return best;
}

// Whether the builds that follow may choose the shift-or search (the tests take both ways).
bool shift_or_allowed = true;

// The length of a keyed string by its key and kind (see qvx_accel_tag_build).
inline uint32_t key_length(uint64_t key, uint8_t kind)
{
    if (kind == 255)
        return uint32_t(key >> 32);
    if (kind == 254)
        return KEY_DEPTH;
    uint32_t len = 0; // a folded byte is never 0
    while (len < KEY_DEPTH && (key >> (8 * len) & 0xFF))
        ++len;
    return len;
}

// Estimated false candidates of one length's strings over k buckets, in units of 2^-16 per bucket
// and position: each hash a bucket covers passes a share of about m / (m + 256) of positions for m
// strings in it; text makes the hashes of neighbouring pairs agree, so about half of them count.
uint64_t so_false_share(uint32_t len, uint32_t count, uint32_t k)
{
    if (len < 2)
        return 0;
    const uint64_t m = (count + k - 1) / k, f = (m << 16) / (m + 256);
    const uint32_t covered = len - 1 + (len - 1 < 2 ? len - 1 : 2), e = (covered + 1) / 2;
    uint64_t r = uint64_t(1) << 16;
    for (uint32_t i = 0; i < e; ++i)
        r = r * f >> 16;
    return r * k;
}

// The shift-or's tables (see so_block) from the keyed strings of kinds 253-255, in the first n_buckets
// buckets (the windows' search uses the first pass's 8; see so_win_block).
void build_shift_or(qvx_accel_tag* a, uint8_t* tables, const uint64_t* keys, const uint8_t* kinds, uint32_t n_keys,
                    uint32_t* order, uint32_t n_buckets = SO_BUCKETS)
{
    uint32_t r = 0x2545F491u; // a fixed xorshift sequence: the same tables for the same strings
    for (auto& mix : a->so_mix)
        for (auto& m : mix) {
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            m = uint8_t(r >> 24);
        }
    uint32_t count[KEY_DEPTH + 1] = {}, share[KEY_DEPTH + 1] = {}, used = 0, n = 0;
    for (uint32_t i = 0; i < n_keys; ++i)
        if (kinds[i] >= 253) {
            ++count[key_length(keys[i], kinds[i])];
            order[n++] = i;
        }
    for (uint32_t len = 1; len <= KEY_DEPTH; ++len)
        if (count[len]) {
            share[len] = 1;
            ++used;
        }
    // The other buckets one at a time, each where it takes away the most false candidates.
    for (; used < n_buckets; ++used) {
        uint32_t best = 0;
        uint64_t gain = 0;
        for (uint32_t len = 2; len <= KEY_DEPTH; ++len) {
            if (count[len] <= share[len])
                continue;
            uint64_t g = so_false_share(len, count[len], share[len]) - so_false_share(len, count[len], share[len] + 1);
            if (g > gain) {
                gain = g;
                best = len;
            }
        }
        if (!best)
            break;
        ++share[best];
    }
    // Sorted by length, then by their bytes, so that strings with the same first bytes share buckets.
    auto sort_key = [&](uint32_t i) {
        return uint64_t(key_length(keys[i], kinds[i])) << 60 | __builtin_bswap64(keys[i]) >> 4;
    };
    for (uint32_t gap = n / 2; gap > 0; gap /= 2)
        for (uint32_t i = gap; i < n; ++i)
            for (uint32_t j = i; j >= gap && sort_key(order[j - gap]) > sort_key(order[j]); j -= gap) {
                uint32_t t = order[j];
                order[j] = order[j - gap];
                order[j - gap] = t;
            }
    uint32_t first[KEY_DEPTH + 2] = {};
    for (uint32_t len = 1; len <= KEY_DEPTH; ++len)
        first[len + 1] = first[len] + share[len];
    uint8_t bucket_len[SO_BUCKETS] = {}; // 0: no strings
    for (uint32_t len = 1; len <= KEY_DEPTH; ++len)
        for (uint32_t b = first[len]; b < first[len + 1]; ++b)
            bucket_len[b] = uint8_t(len);
    // Which tables a bucket's length covers: the byte table only the strings of one byte, the pair
    // tables those whose pair lies within them. An empty bucket is excluded by every table (the
    // windows' search looks up no byte table).
    auto covers = [&](uint32_t len, uint32_t t) {
        if (t == 0)
            return len <= 1;
        const uint32_t j = t < KEY_DEPTH ? t - 1 : t - KEY_DEPTH;
        return j + 2 <= len;
    };
    auto* so_lens = reinterpret_cast<uint16_t*>(tables + SO_LOOKUP_BYTES);
    for (uint32_t q = 0; q < SO_PASSES; ++q)
        for (uint32_t live = 0; live < 256; ++live) {
            uint16_t lens = 0;
            for (uint32_t k = 0; k < 8; ++k)
                if (live >> k & 1 && bucket_len[q * 8 + k])
                    lens |= uint16_t(1u << bucket_len[q * 8 + k]);
            so_lens[q * 256 + live] = lens;
        }
    a->so_lens = so_lens;
    for (uint32_t b = 0; b < SO_BUCKETS; ++b)
        for (uint32_t t = 0; t < SO_TABLES; ++t)
            if (!bucket_len[b] || covers(bucket_len[b], t))
                for (uint32_t h = 0; h < 256; ++h)
                    tables[(b / 8 * SO_TABLES + t) * 256 + h] |= uint8_t(1u << (b % 8));
    for (uint32_t rank = 0, len = 0, seen = 0; rank < n; ++rank, ++seen) {
        const uint32_t i = order[rank], l = key_length(keys[i], kinds[i]);
        if (l != len) {
            len = l;
            seen = 0;
        }
        const uint32_t b = first[len] + uint32_t(uint64_t(seen) * share[len] / count[len]);
        uint8_t str[KEY_DEPTH];
        for (uint32_t k = 0; k < KEY_DEPTH; ++k)
            str[k] = uint8_t(keys[i] >> (8 * k));
        uint8_t* t = tables + b / 8 * SO_TABLES * 256;
        const uint8_t bit = uint8_t(1u << (b % 8));
        if (len == 1)
            t[so_index(str[0])] &= uint8_t(~bit);
        for (uint32_t j = 0; j + 2 <= len; ++j) {
            t[(1 + j) * 256 + so_pair_a(a, str[j], str[j + 1])] &= uint8_t(~bit);
            if (j < 2)
                t[(KEY_DEPTH + j) * 256 + so_pair_b(a, str[j], str[j + 1])] &= uint8_t(~bit);
        }
    }
    a->so_byte = false;
    for (uint32_t q = 0; q < SO_PASSES; ++q)
        for (uint32_t h = 0; h < 128; ++h)
            a->so_byte = a->so_byte || tables[q * SO_TABLES * 256 + h];
}

} // namespace

qvx_accel_tag* qvx_accel_tag_build(const qvx_tag_patterns* tp, const char** why)
{
    const char* unused;
    if (!why)
        why = &unused;
    *why = "no patterns";
    uint32_t n_states = tp->n_states.get(), n_rows = tp->n_rows.get();
    if (!n_states || !n_rows)
        return nullptr;
    *why = "no memory";
    const qv::be32* rows = tp->rows.get<const qv::be32>();
    const qv::be32* first = tp->first_rule.get<const qv::be32>();
    // Breadth first over every state: a state is first reached by its own string, so the order gives
    // each state's depth, and the state and byte it was reached from give its string. Depths past 254
    // are kept as 254: the walk treats every state deeper than DEEP alike (255 marks a state the walk
    // cannot reach).
    auto* depth = static_cast<uint8_t*>(gf_alloc(n_states));
    auto* queue = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * n_states));
    auto* parent = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * n_states));
    auto* byte = static_cast<uint8_t*>(gf_alloc(n_states));
    // Per state: 0 not reached yet, 1 reached, 2 reached and keyed.
    auto* seen = static_cast<uint8_t*>(gf_zalloc(n_states));
    uint32_t* order = nullptr; // the states with rows in the transition table, n_table of them
    uint32_t n_table = 0;
    gram_counts grams{}, hot{};
    qvx_accel_tag* a = nullptr;
    uint32_t n_keyed = 0, n_windows = 0;
    bool suffix_accepts = false; // some state shallower than KEY_DEPTH accepts only through a suffix
    // The same of the states of KEY_DEPTH to TAIL_DEPTH-1 bytes, which matters with the tail check;
    // and the strings that check holds.
    bool suffix_deep = false;
    uint32_t n_tails = 0;
    uint32_t n_tabled = 0; // keyed strings of one to three bytes: in tables of their own, not the bitmap
    // Per key: its bits (a window or a short string, folded, with its length in bits 32-35 for a short
    // one; for a whole prefix its first KEY_DEPTH bytes), for a window the string's first bytes (up to
    // eight, folded) and its kind, window offset * 5 + length - 4 (255: not a window).
    uint64_t* keys = nullptr;
    uint64_t* prefixes = nullptr;
    uint8_t* kinds = nullptr;
    uint32_t n_keys = 0;
    uint8_t short_lens = 0;
    bool ok = depth && queue && parent && byte && seen;
    if (ok) {
        __builtin_memset(depth, 255, n_states);
        depth[0] = 0;
        seen[0] = 1;
        queue[0] = 0;
        uint32_t head = 0, tail = 1;
        const qv::be32* sparse_start = tp->sparse_start.get<const qv::be32>();
        const qv::be32* sparse = tp->sparse.get<const qv::be32>();
        // The state t, reached from s by the byte c.
        auto reach = [&](uint32_t s, uint32_t c, uint32_t t) {
            if (t >= n_states || seen[t])
                return;
            depth[t] = uint8_t(depth[s] < 254 ? depth[s] + 1 : 254);
            const bool word = first[t].get() && depth[t] < KEY_DEPTH && own_rules(tp, t);
            suffix_accepts = suffix_accepts || (first[t].get() && depth[t] < KEY_DEPTH && !word);
            if (depth[t] >= KEY_DEPTH && depth[t] <= TAIL_DEPTH && (first[t].get() || depth[t] == TAIL_DEPTH)) {
                ++n_tails;
                suffix_deep = suffix_deep || (depth[t] < TAIL_DEPTH && first[t].get() && !own_rules(tp, t));
            }
            const bool key = keyed(depth[t], word);
            seen[t] = key ? 2 : 1;
            n_keyed += key;
            n_tabled += key && depth[t] < 4;
            parent[t] = s;
            byte[t] = uint8_t(c);
            queue[tail++] = t;
            if (key && depth[t] >= 4)
                n_windows += depth[t] - 3;
        };
        while (head < tail) {
            const uint32_t s = queue[head++];
            if (s < n_rows) {
                for (uint32_t c = 0; c < 256; ++c)
                    if (c < 'A' || c > 'Z') // letters match either case
                        reach(s, c, rows[s * 256 + c].get() >> 2);
                continue;
            }
            // A sparse state's own list (folded bytes, in order) holds every state it leads to
            // first: a byte it lacks goes through the failure chain to a state no deeper than s,
            // reached already, as is every state of that depth when s is taken from the queue.
            for (uint32_t at = sparse_start[s].get();; ++at) {
                const uint32_t x = sparse[at].get(), c = x & QVX_SPARSE_BYTE_MASK;
                if (c >= QVX_SPARSE_END)
                    break;
                if (c < 'A' || c > 'Z') // the step folds the byte: never found
                    reach(s, c, x >> QVX_SPARSE_BYTE_BITS >> 2);
            }
        }
        order = table_order(queue, tail, depth, &n_table);
    }
    gf_free(queue);
    // Deep keys (below) add at most the states of KEY_DEPTH to TAIL_DEPTH bytes that the tail check
    // holds, each with up to TAIL_DEPTH - 3 windows.
    const uint32_t max_keys = (n_keyed + n_tails) * MAX_STRIDE + 1;
    ok = ok && grams.init(n_windows + n_tails * (TAIL_DEPTH - 3)) && hot.init(2 * (sizeof HOT_HTTP + 81)) &&
         (keys = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * max_keys))) &&
         (prefixes = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * max_keys))) &&
         (kinds = static_cast<uint8_t*>(gf_alloc(max_keys)));
    if (ok)
        hot_windows([&](uint32_t g, uint32_t n) { *hot.at(g) += n; });
    uint8_t str[256];
    // The set's statistics: how many windows of its strings equal each 4-gram.
    for (uint32_t t = 1; ok && t < n_states; ++t) {
        if (seen[t] != 2 || depth[t] < 4)
            continue;
        state_string(t, parent, byte, depth[t], str);
        for (uint32_t o = 0; o + 4 <= depth[t]; ++o)
            ++*grams.at(gram_at(str, o));
    }
    // The way of the strings of four bytes or more. Words (strings of letters) share their windows
    // with the text's own words ("tion", "ment"), so windows hit often there: a set mostly of words
    // keys those of KEY_DEPTH bytes by their whole prefix, and the shorter ones by windows (at the
    // widest stride they allow). Other strings (digits, signs, random letters mixed in) are keyed by
    // windows at the widest stride all of them allow, which probes a stride'th of the positions.
    // Strings cut from text (words, blanks and signs mixed) share their windows with the text as they
    // share them with each other: where the set has no strings of four to seven bytes, the long ones
    // are keyed by their whole prefix when a quarter of their windows are shared within the set.
    // There about half of the probed windows hit and each hit costs a second check that mostly fails
    // (20,000 literals of 8-16 bytes cut from documentation: per 8 KB, 986 window hits, 102 passed and
    // 981 bytes walked; with whole prefixes 364 bytes walked and the search three times as fast);
    // random literals share almost none of their windows (0.14 %), words and text 30-90 %.
    uint32_t stride_all = MAX_STRIDE, stride_mid = MAX_STRIDE, n_long = 0, n_words = 0, n_shared = 0;
    bool any_whole = false, any_mid = false;
    for (uint32_t t = 1; ok && t < n_states; ++t) {
        if (seen[t] != 2 || depth[t] < 4)
            continue;
        const uint32_t d = depth[t], n = d - 3;
        stride_all = n < stride_all ? n : stride_all;
        if (d < KEY_DEPTH) {
            stride_mid = n < stride_mid ? n : stride_mid;
            any_mid = true;
            continue;
        }
        any_whole = true;
        ++n_long;
        state_string(t, parent, byte, d, str);
        bool word = true;
        for (uint32_t k = 0; k < d; ++k)
            word &= pair_class(str[k]) < 26;
        n_words += word;
        for (uint32_t o = 0; o + 4 <= KEY_DEPTH; ++o)
            n_shared += *grams.at(gram_at(str, o)) > 1;
    }
    const bool text = !any_mid && 4 * n_shared >= n_long * (KEY_DEPTH - 3);
    const bool whole = any_whole && (2 * n_words >= n_long || text);
    // The shift-or pays where the probes would take two or three gathers per eight positions: words of
    // one to three bytes or of four to seven beside the whole prefixes.
    const bool shift_or = whole && (any_mid || n_tabled) && shift_or_allowed && n_keyed >= SO_MIN_KEYS &&
                          n_keyed <= SO_MAX_KEYS &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    const bool windows = shift_or ? false : whole ? any_mid : any_whole || any_mid;
    const uint32_t stride = whole ? stride_mid : stride_all;
    // Deep keys. A state of KEY_DEPTH bytes whose windows traffic holds everywhere (a header name
    // and the start of its value, "user-age", "\r\ncooki") is hit at every such header, and each hit
    // is checked and then mostly refused by the bytes after (587,000 hits over 32 MB of HTTP-like
    // text, from rules after Cookie, Content-Type, User-Agent and Accept). Where every string below
    // such a state has a run of windows far rarer in text, those strings are keyed instead of it: each
    // state of KEY_DEPTH+1 to TAIL_DEPTH-1 bytes with rules of its own and each state of TAIL_DEPTH
    // bytes below it, by windows anywhere in their bytes (within the first TAIL_DEPTH); a hit of a
    // window past the first few bytes is checked by the tail bitmap from the string's start. A true
    // state may then have begun up to TAIL_DEPTH-1 bytes before a jump (open_depth), as with the tail
    // check. Only for windows without whole prefixes: a set of words keys its long strings by those.
    uint32_t n_deep = 0;
    uint64_t* deep_share = ok && windows && !whole && n_tails
                               ? static_cast<uint64_t*>(gf_zalloc(sizeof(uint64_t) * n_states))
                               : nullptr;
    if (deep_share) {
        // Per state of KEY_DEPTH bytes: bits 0-55 the largest least share of the strings below it,
        // bits 56-63 their number (up to 255).
        auto deep_key = [&](uint32_t t) {
            const uint32_t d = depth[t];
            return d > KEY_DEPTH && d <= TAIL_DEPTH && (d == TAIL_DEPTH || (first[t].get() && own_rules(tp, t)));
        };
        auto above = [&](uint32_t t) {
            for (uint32_t d = depth[t]; d > KEY_DEPTH; --d)
                t = parent[t];
            return t;
        };
        constexpr uint64_t SHARE = (uint64_t(1) << 56) - 1;
        for (uint32_t t = 1; t < n_states; ++t) {
            if (seen[t] == 0 || !deep_key(t))
                continue;
            const uint32_t k = above(t);
            state_string(t, parent, byte, depth[t], str);
            const uint64_t least = least_run_share(str, depth[t], stride, 0, depth[t] - 4, hot, 0);
            const uint64_t n = (deep_share[k] >> 56) + 1;
            const uint64_t worst = least > (deep_share[k] & SHARE) ? least : deep_share[k] & SHARE;
            deep_share[k] = (n < 255 ? n : 255) << 56 | (worst < SHARE ? worst : SHARE);
        }
        for (uint32_t k = 1; k < n_states; ++k) {
            if (seen[k] != 2 || depth[k] != KEY_DEPTH || !deep_share[k] || (first[k].get() && own_rules(tp, k))) {
                deep_share[k] = 0;
                continue;
            }
            state_string(k, parent, byte, KEY_DEPTH, str);
            const uint64_t shallow = least_run_share(str, KEY_DEPTH, stride, 0, KEY_DEPTH - 4, hot, 0);
            if ((deep_share[k] >> 56) > DEEP_MAX_STRINGS || (deep_share[k] & SHARE) * DEEP_GAIN >= shallow) {
                deep_share[k] = 0;
                continue;
            }
            seen[k] = 1;
            --n_keyed;
        }
        for (uint32_t t = 1; t < n_states; ++t) {
            if (seen[t] == 0 || !deep_key(t) || !deep_share[above(t)])
                continue;
            seen[t] = 2;
            ++n_keyed;
            ++n_deep;
            state_string(t, parent, byte, depth[t], str);
            for (uint32_t o = 0; o + 4 <= depth[t]; ++o)
                ++*grams.at(gram_at(str, o));
        }
        gf_free(deep_share);
    }
    // Windows at every position and nothing else to search for (no short strings, no whole prefixes):
    // their own shift-or first, where the processor has it, and the bitmap probed at its candidates.
    // The bitmap keeps its size: a text's frequent windows that share a bit with a key are hit at
    // every place they are, and the shift-or passes some of them too (a bitmap of 64 bits a key gave
    // 1,848 hits where 192 gave 924, over 4,619 header lines).
    const bool so_windows = windows && stride == 1 && !whole && !n_tabled && shift_or_allowed &&
                            n_keyed >= SO_MIN_KEYS && n_keyed <= SO_MAX_KEYS &&
                            __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    uint32_t nbits = MIN_NBITS;
    while (nbits < MAX_NBITS &&
           (uint64_t(1) << nbits) < uint64_t(n_keyed - n_tabled) * (shift_or ? SO_BITS_PER_KEY : KEY_BITS_PER_KEY))
        ++nbits;
    // The bits of the key bitmap that hot windows probe: a window key on one of them is hit wherever
    // that window is (one key on the bit of " \r\n " was 219,000 hits in 32 MB of HTTP-like text).
    if (ok && windows)
        hot_windows([&](uint32_t g, uint32_t) { *hot.at(HOT_BIT | key_hash(g, 32 - nbits)) = 1; });
    // The keys: the whole of a short string; the whole prefix, or the chosen windows, of a longer one.
    uint32_t max_back = 0, n_windowed = 0; // window keys
    uint8_t mid_lens = 0;                   // with shift_or: bit d for the strings of d bytes, 4 to 7
    for (uint32_t t = 1; ok && t < n_states; ++t) {
        if (seen[t] != 2)
            continue;
        const uint32_t d = depth[t];
        state_string(t, parent, byte, d, str);
        uint64_t prefix = 0;
        for (uint32_t k = 0; k < d && k < KEY_DEPTH; ++k)
            prefix |= uint64_t(str[k] | 0x20) << (8 * k);
        if (d < 4) {
            keys[n_keys] = prefix | uint64_t(d) << 32;
            kinds[n_keys++] = 255;
            short_lens |= uint8_t(1u << d);
            continue;
        }
        if (whole && d == KEY_DEPTH) {
            keys[n_keys] = prefix;
            kinds[n_keys++] = 254;
            continue;
        }
        if (shift_or) {
            keys[n_keys] = prefix;
            kinds[n_keys++] = 253;
            mid_lens |= uint8_t(1u << d);
            continue;
        }
        const uint32_t o0 = best_run(str, d, stride, grams, hot, 32 - nbits);
        n_windowed += stride;
        for (uint32_t o = o0; o < o0 + stride; ++o) {
            prefixes[n_keys] = prefix;
            // A deep key's window in its first eight bytes is checked as a string of eight bytes (with
            // the tail check after them); one past them by the tail check alone.
            kinds[n_keys] = uint8_t(d <= KEY_DEPTH       ? o * 5 + d - 4
                                    : o < DEEP_MIN_BACK ? o * 5 + KEY_DEPTH - 4
                                                        : DEEP_KIND + o - DEEP_MIN_BACK);
            keys[n_keys++] = gram_at(str, o);
            max_back = o > max_back ? o : max_back;
        }
    }
    // The tail check's strings (see tail_bits), without the shift-or: every accepting
    // state of KEY_DEPTH to TAIL_DEPTH bytes and every state of TAIL_DEPTH, as (bytes 0-7, bytes 8 on,
    // length), folded.
    const bool tail = ok && !shift_or && n_tails > 0;
    uint64_t* tails = tail ? static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * 3 * n_tails)) : nullptr;
    uint32_t n_tail_keys = 0;
    for (uint32_t t = 1; tails && t < n_states; ++t) {
        const uint32_t d = depth[t];
        if (d < KEY_DEPTH || d > TAIL_DEPTH || (!first[t].get() && d != TAIL_DEPTH))
            continue;
        state_string(t, parent, byte, d, str);
        uint64_t lo = 0, hi = 0;
        for (uint32_t k = 0; k < d; ++k)
            (k < 8 ? lo : hi) |= uint64_t(str[k] | 0x20) << (8 * (k & 7));
        tails[3 * n_tail_keys] = lo;
        tails[3 * n_tail_keys + 1] = hi;
        tails[3 * n_tail_keys++ + 2] = d;
    }
    grams.release();
    hot.release();
    gf_free(parent);
    gf_free(byte);
    if (ok) {
        // Sized by the strings, not the keys: a string keyed by `stride` windows is probed a stride'th
        // as often, so its share of false hits per byte of text stays that of one key.
        size_t map_bytes = (size_t(1) << nbits) / 8;
        uint32_t cbits = MIN_NBITS;
        while (cbits < MAX_NBITS && (uint64_t(1) << cbits) < uint64_t(n_windowed) * CONFIRM_BITS_PER_KEY)
            ++cbits;
        // The window slots: one per eight window keys (half a byte each, so the prefilter stays
        // within 64 bytes a literal); a slot shared by a few keys checks their probes alone.
        uint32_t wbits = 4;
        while (wbits < nbits && (uint64_t(8) << wbits) < n_windowed)
            ++wbits;
        const size_t win_bytes = windows ? sizeof(uint32_t) << wbits : 0;
        size_t confirm_bytes = windows ? (size_t(1) << cbits) / 8 + win_bytes : 0;
        size_t pair_bytes = short_lens & 12 ? PAIR_ENTRIES : 0;
        // With the tail check, a true state that began at a prefix hit the check refused may be as
        // deep as TAIL_DEPTH-1 bytes when the walk jumps past it.
        const uint32_t open_depth = tails || n_deep ? TAIL_DEPTH : KEY_DEPTH;
        suffix_accepts = suffix_accepts || ((tails || n_deep) && suffix_deep);
        uint32_t tbits = MIN_NBITS;
        while (tails && tbits < MAX_NBITS && (uint64_t(1) << tbits) < uint64_t(n_tail_keys) * TAIL_BITS_PER_KEY)
            ++tbits;
        uint32_t lbits = 4;
        while (tails && lbits < MAX_NBITS && (uint64_t(2) << lbits) < n_tail_keys)
            ++lbits;
        size_t tail_bytes = tails ? (size_t(1) << tbits) / 8 + (sizeof(uint16_t) << lbits) : 0;
        size_t stand_in_bytes = suffix_accepts ? (size_t(n_states) + 63) / 64 * 8 : 0;
        size_t so_bytes = shift_or || so_windows ? SO_BYTES : 0;
        a = static_cast<qvx_accel_tag*>(gf_zalloc(sizeof(qvx_accel_tag) + map_bytes + confirm_bytes + stand_in_bytes +
                                                  pair_bytes + so_bytes + tail_bytes));
        if (a) {
            a->open_depth = open_depth;
            if (tail_bytes) {
                auto* tb = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(a + 1) + map_bytes + confirm_bytes +
                                                       stand_in_bytes + pair_bytes + so_bytes);
                a->tail_shift = 64 - tbits;
                auto* lens = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(tb) + (size_t(1) << tbits) / 8);
                a->tail_len_shift = 64 - lbits;
                for (uint32_t i = 0; i < n_tail_keys; ++i) {
                    const uint32_t d = uint32_t(tails[3 * i + 2]);
                    const uint64_t h = tail_hash(tails[3 * i], tails[3 * i + 1], d, a->tail_shift);
                    tb[h >> 6] |= uint64_t(1) << (h & 63);
                    lens[(tails[3 * i] * 0x9E3779B97F4A7C15ull) >> a->tail_len_shift] |= uint16_t(1u << (d - KEY_DEPTH));
                }
                a->tail_len_of = lens;
                a->tail_bits = tb;
            }
            if (stand_in_bytes) {
                // Each state that accepts only through a suffix, and may begin before a jump, marks the
                // states of its failure chain.
                auto* marks = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(a + 1) + map_bytes + confirm_bytes);
                const qv::be32* fail = tp->fail.get<const qv::be32>();
                for (uint32_t t = 1; t < n_states; ++t) {
                    if (!first[t].get() || depth[t] >= open_depth)
                        continue;
                    if (depth[t] < KEY_DEPTH ? seen[t] != 1 : own_rules(tp, t))
                        continue;
                    for (uint32_t f = t, hops = 0; hops < open_depth; ++hops) {
                        f = fail[f].get() >> 1;
                        if (!f || f >= n_states)
                            break;
                        marks[f >> 6] |= uint64_t(1) << (f & 63);
                    }
                }
                a->stand_in = marks;
            }
            auto* bits = reinterpret_cast<uint64_t*>(a + 1);
            uint8_t* pairs =
                pair_bytes ? reinterpret_cast<uint8_t*>(a + 1) + map_bytes + confirm_bytes + stand_in_bytes : nullptr;
            a->pair_bits = pairs;
            a->shift = 32 - nbits;
            if (confirm_bytes) {
                auto* cb = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(a + 1) + map_bytes);
                int8_t probe_of[MAX_KINDS];
                __builtin_memset(probe_of, -1, sizeof probe_of);
                a->confirm_shift = 64 - cbits;
                auto* wp = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(cb) + (size_t(1) << cbits) / 8);
                a->win_shift = 32 - wbits;
                for (uint32_t i = 0; i < n_keys; ++i) {
                    uint32_t kind = kinds[i];
                    if (kind >= MAX_KINDS)
                        continue;
                    if (probe_of[kind] < 0) {
                        uint32_t plen = kind % 5 + 4;
                        probe_of[kind] = int8_t(a->n_probes);
                        a->probe_back[a->n_probes] = uint8_t(kind >= DEEP_KIND ? kind - DEEP_KIND + DEEP_MIN_BACK : kind / 5);
                        a->probe_mask[a->n_probes++] = kind >= DEEP_KIND ? 0
                                                       : plen == 8 ? ~uint64_t(0)
                                                                   : (uint64_t(1) << (8 * plen)) - 1;
                    }
                    wp[key_hash(uint32_t(keys[i]), a->win_shift)] |= 1u << probe_of[kind];
                    if (kind >= DEEP_KIND)
                        continue; // checked by the tail bitmap
                    uint64_t h = confirm_hash(prefixes[i], uint32_t(probe_of[kind]), a->confirm_shift);
                    cb[h >> 6] |= uint64_t(1) << (h & 63);
                }
                a->confirm_bits = cb;
                a->win_probes = wp;
            }
            uint32_t distinct = 0;
            for (uint32_t i = 0; i < n_keys; ++i) {
                uint32_t h;
                if (kinds[i] == 255) {
                    // One to three bytes: their own tables only. A string of two bytes hits whatever
                    // the third is.
                    const uint32_t len = uint32_t(keys[i] >> 32), k = uint32_t(keys[i]);
                    uint8_t* at = reinterpret_cast<uint8_t*>(a->one_bits) + (k & 0xFF) / 8;
                    uint8_t bits8 = uint8_t(1u << (k & 7));
                    if (len > 1) {
                        at = pairs + pair_index(k);
                        bits8 = len == 2 ? 0xFF : uint8_t(1u << (k >> 16 & 7));
                    }
                    distinct += (*at & bits8) != bits8;
                    *at |= bits8;
                    continue;
                }
                if (kinds[i] == 254)
                    h = prefix_hash(uint32_t(keys[i]), uint32_t(keys[i] >> 32), a->shift);
                else if (kinds[i] == 253)
                    h = mid_hash(keys[i], key_length(keys[i], kinds[i]), a->shift);
                else
                    h = key_hash(uint32_t(keys[i]), a->shift);
                distinct += !((bits[h >> 6] >> (h & 63)) & 1);
                bits[h >> 6] |= uint64_t(1) << (h & 63);
            }
            for (uint32_t lane = 0; lane < 2; ++lane)
                for (uint32_t k = 0; k < 16; ++k)
                    a->spread[lane * 16 + k] = uint8_t(k / 4 * stride + k % 4);
            auto* order_so = shift_or ? static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * (n_keys + 1))) : nullptr;
            if (order_so) {
                auto* tables = reinterpret_cast<uint8_t*>(a + 1) + map_bytes + confirm_bytes + stand_in_bytes + pair_bytes;
                build_shift_or(a, tables, keys, kinds, n_keys, order_so);
                a->so_tables = tables;
                a->shift_or = true;
                a->mid_lens = mid_lens;
            } else if (shift_or) {
                // Without memory for the sort, no search: every position is walked.
                n_keys = 0;
            }
            gf_free(order_so);
            if (so_windows) {
                // The windows as strings of four bytes; without memory, the bitmap is probed alone.
                auto* win = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * n_keys + 1));
                auto* win_kinds = static_cast<uint8_t*>(gf_alloc(n_keys + 1));
                auto* order_win = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * (n_keys + 1)));
                uint32_t n_win = 0;
                for (uint32_t i = 0; win && win_kinds && order_win && i < n_keys; ++i)
                    if (kinds[i] < MAX_KINDS) {
                        win[n_win] = uint32_t(keys[i]);
                        win_kinds[n_win++] = 253;
                    }
                if (n_win) {
                    auto* tables = reinterpret_cast<uint8_t*>(a + 1) + map_bytes + confirm_bytes + stand_in_bytes + pair_bytes;
                    build_shift_or(a, tables, win, win_kinds, n_win, order_win, 8);
                    a->so_tables = tables;
                    a->so_windows = true;
                }
                gf_free(win);
                gf_free(win_kinds);
                gf_free(order_win);
            }
            a->bits = bits;
            a->n_states = n_states;
            a->keys = distinct;
            a->short_lens = short_lens;
            a->whole_prefix = whole;
            a->windows = windows;
            a->stride = uint8_t(stride);
            a->max_back = uint8_t(max_back);
            a->avx2 = __builtin_cpu_supports("avx2");
            a->jumps = n_keys > 0;
            a->suffix_accepts = suffix_accepts;
            a->depth = depth;
            a->bytes = sizeof(qvx_accel_tag) + map_bytes + confirm_bytes + stand_in_bytes + pair_bytes + so_bytes +
                       tail_bytes + n_states;
            a->limit = "no memory for its transition table";
            if (order)
                build_table(a, tp, depth, order, n_table);
            depth = nullptr;
        }
    }
    gf_free(seen);
    gf_free(tails);
    gf_free(keys);
    gf_free(prefixes);
    gf_free(kinds);
    gf_free(depth);
    gf_free(order);
    return a;
}

void qvx_accel_tag_drop_table(qvx_accel_tag* a)
{
    if (!a)
        return;
    gf_free(const_cast<uint32_t*>(a->next));
    gf_free(const_cast<uint32_t*>(a->row_of));
    gf_free(const_cast<uint32_t*>(a->state_of));
    a->next = a->row_of = a->state_of = nullptr;
    a->table_bytes = 0;
}

void qvx_accel_tag_free(qvx_accel_tag* a)
{
    if (!a)
        return;
    qvx_accel_tag_drop_table(a);
    gf_free(const_cast<uint8_t*>(a->depth));
    gf_free(a);
}

uint64_t qvx_accel_tag_bytes(const qvx_accel_tag* a) { return a ? a->bytes : 0; }
uint64_t qvx_accel_tag_table_bytes(const qvx_accel_tag* a) { return a ? a->table_bytes : 0; }
const char* qvx_accel_tag_limit(const qvx_accel_tag* a) { return a ? a->limit : "no prefilter"; }
void qvx_accel_shift_or(bool allowed) { shift_or_allowed = allowed; }
bool qvx_accel_tag_shift_or(const qvx_accel_tag* a) { return a && (a->shift_or || (a->so_windows && a->avx2)); }
void qvx_accel_tag_scalar(qvx_accel_tag* a)
{
    if (a)
        a->avx2 = false;
}
uint32_t qvx_accel_tag_stride(const qvx_accel_tag* a) { return a && a->windows ? a->stride : 0; }
namespace {

// The window hits of the windows' shift-or: its candidates whose window the bitmap holds.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t so_window_hits(const qvx_accel_tag* a,
                                                                              const uint8_t* data, uint32_t len)
{
    uint32_t n = 0;
    so_win_luts luts;
    so_win_load(a, &luts);
    for (uint32_t p = 0; p + 4 <= len; p += 64) {
        uint8_t copy[64 + KEY_DEPTH] = {};
        const uint8_t* at = data + p;
        if (len - p < sizeof copy) {
            __builtin_memcpy(copy, at, len - p);
            at = copy;
        }
        for (uint64_t m = so_win_block(luts, at); m; m &= m - 1) {
            const uint32_t q = p + uint32_t(__builtin_ctzll(m));
            if (q + 4 > len)
                break;
            n += bit_test(a->bits, key_hash(load32(data + q) | FOLD, a->shift));
        }
    }
    return n;
}

} // namespace

uint32_t qvx_accel_tag_window_hits(const qvx_accel_tag* a, const uint8_t* data, uint32_t len)
{
    if (a && a->so_windows && a->avx2)
        return so_window_hits(a, data, len);
    uint32_t n = 0;
    for (uint32_t p = 0; a && a->windows && p + 4 <= len; ++p) {
        const uint32_t h = key_hash(load32(data + p) | FOLD, a->shift);
        n += (a->bits[h >> 6] >> (h & 63)) & 1;
    }
    return n;
}
bool qvx_accel_tag_whole_prefix(const qvx_accel_tag* a) { return a && a->whole_prefix; }
uint32_t qvx_accel_tag_keys(const qvx_accel_tag* a) { return a ? a->keys : 0; }

namespace {

// The automaton through the image: the walker's state words.
struct image_steps {
    const qvx_tag_patterns* tp;
    const qv::be32* rows;
    const qv::be32* first;
    const uint8_t* depth;
    uint32_t n_states;

    uint32_t start(uint32_t word) const { return word; }
    uint32_t step(uint32_t w, uint8_t c) const
    {
        return (w & QVX_SW_SPARSE) ? qvx_tag_step(tp, w, c) : rows[(w >> 2) * 256 + c].get();
    }
    bool accepting(uint32_t w) const { return w & QVX_SW_ACCEPT; }
    uint32_t state(uint32_t w) const { return w >> 2; }
    uint32_t rule(uint32_t w) const { return first[w >> 2].get(); }
    uint32_t depth_of(uint32_t w) const { return (w >> 2) < n_states ? depth[w >> 2] : DEEP; }
    uint32_t word(uint32_t w) const { return w; }
};

// The automaton through the transition table: table entries.
struct table_steps {
    const uint32_t* next;
    const uint8_t* byte_class;
    const qv::be32* first;
    const uint8_t* depth;
    const uint32_t* row_of;
    const uint32_t* state_of;
    uint32_t n_classes, n_rows, n_states;
    uint64_t inv_classes;
    const qv::be32* rows;
    const qv::be32* sparse_start;
    const qv::be32* sparse;
    const qv::be32* fail;

    uint32_t start(uint32_t word) const { return entry_of(word, depth, row_of, n_classes); }
    uint32_t step(uint32_t e, uint8_t c) const
    {
        if ((e >> 27 & DEEP) <= TABLE_DEPTH) [[likely]]
            return next[(e & ENTRY_ROW) + byte_class[c]];
        return deep_step(e & ENTRY_ROW, c);
    }
    // The image's step from a deep state (qvx_tag_step), leaving for the table at the first shallow
    // state of the failure chain.
    uint32_t deep_step(uint32_t w, uint8_t c) const
    {
        uint32_t st = w >> 2;
        if (!(w & QVX_SW_SPARSE))
            return entry_of(rows[st * 256 + c].get(), depth, row_of, n_classes);
        const uint32_t folded = fold_letter(c);
        for (uint32_t hops = 0; hops <= n_states; ++hops) {
            for (uint32_t at = sparse_start[st].get();; ++at) {
                uint32_t x = sparse[at].get(), b = x & QVX_SPARSE_BYTE_MASK;
                if (b == folded)
                    return entry_of(x >> QVX_SPARSE_BYTE_BITS, depth, row_of, n_classes);
                if (b > folded)
                    break;
            }
            uint32_t f = fail[st].get();
            st = f >> 1;
            if (depth[st] <= TABLE_DEPTH)
                return next[row_of[st] * n_classes + byte_class[c]];
            if (!(f & 1))
                return entry_of(rows[st * 256 + c].get(), depth, row_of, n_classes);
        }
        return 0; // the root, as qvx_tag_step ends a chain that never ends
    }
    bool accepting(uint32_t e) const { return e & ENTRY_ACCEPT; }
    uint32_t state(uint32_t e) const
    {
        if ((e >> 27 & DEEP) > TABLE_DEPTH)
            return (e & ENTRY_ROW) >> 2;
        return state_of[((e & ENTRY_ROW) * inv_classes) >> 40];
    }
    uint32_t rule(uint32_t e) const { return first[state(e)].get(); }
    uint32_t depth_of(uint32_t e) const { return e >> 27 & DEEP; }
    uint32_t word(uint32_t e) const
    {
        uint32_t st = state(e);
        return st << 2 | (st >= n_rows ? QVX_SW_SPARSE : 0) | e >> 31;
    }
};

// Whether the accepting state e, walked within open_depth-1 bytes after a jump, may stand for a
// longer true state: it is on the failure chain of a state that accepts only through a suffix.
template <class Steps>
inline bool may_stand_in(const qvx_accel_tag* a, const Steps& st, uint32_t e)
{
    return a->stand_in && bit_test(a->stand_in, st.state(e));
}

// The true state after data[0, i) when the walk may stand in a shallower one after a jump: the
// true state then began at most open_depth-1 bytes back, inside the block (see walk).
template <class Steps>
uint32_t true_state(const qvx_accel_tag* a, const Steps& st, const uint8_t* data, uint32_t i)
{
    uint32_t e = 0;
    const uint32_t back = a->open_depth - 1;
    for (uint32_t k = i >= back ? i - back : 0; k < i; ++k)
        e = st.step(e, data[k]);
    return e;
}

template <class Steps>
uint32_t walk(const qvx_accel_tag* a, const Steps& st, uint32_t* state, const uint8_t* data, uint32_t len,
              uint32_t* rules, uint16_t* dists)
{
    uint32_t e = st.start(*state), n = 0, i = 0;
    if (a->jumps && len >= MIN_BLOCK) {
        // The last search: no keyed string starts from the position it searched from up to `hit`, and
        // strings may start anywhere from there up to `hit_pos`.
        uint32_t hit = 0, hit_pos = 0;
        bool have_hit = false;
        uint32_t jumped_to = 0; // the last jump's target
        // Up to here an accepting walked state may stand for a longer true state (a state that accepts
        // only through a suffix is not keyed): its rule records are taken from the true state.
        uint32_t recheck_until = 0;
        // Where hits come every few bytes (strings frequent in this text), searching costs more than
        // walking: when DENSE_RUN searches passed over fewer than DENSE_GAP bytes each on average, the
        // next DENSE_PAUSE bytes are walked without searching.
        uint32_t searches = 0, skipped = 0, quiet_until = 0;
        so_last last; // the shift-or's last look at this block
        while (i < len) {
            if (i < quiet_until) {
                // Dense stretch: the plain steps, without the search's bookkeeping.
                for (const uint32_t end = quiet_until < len ? quiet_until : len; i < end; ++i) {
                    if (st.accepting(e)) [[unlikely]] {
                        if (i < recheck_until && may_stand_in(a, st, e)) {
                            e = true_state(a, st, data, i);
                            recheck_until = 0;
                        }
                        rules[n] = st.rule(e);
                        dists[n++] = uint16_t(len - i);
                    }
                    e = st.step(e, data[i]);
                }
                continue;
            }
            uint32_t d = st.depth_of(e);
            if (d < DEEP && d <= i) {
                uint32_t from = i - d;
                if (!have_hit || from > hit_pos) {
                    hit = next_candidate(a, data, from, len, &hit_pos, &last);
                    have_hit = true;
                    skipped += hit > i ? hit - i : 0;
                    if (++searches == DENSE_RUN) {
                        if (skipped < DENSE_RUN * (a->short_lens & 6 ? DENSE_GAP_SHORT : DENSE_GAP))
                            quiet_until = i + (a->short_lens & 6 ? DENSE_PAUSE_SHORT : DENSE_PAUSE);
                        searches = skipped = 0;
                    }
                }
                if (hit > i) {
                    jumped_to = hit;
                    recheck_until = a->suffix_accepts ? hit + a->open_depth - 1 : 0;
                    i = hit;
                    e = 0; // the root, in either form
                }
            }
            if (st.accepting(e)) [[unlikely]] {
                if (i < recheck_until && may_stand_in(a, st, e)) {
                    e = true_state(a, st, data, i);
                    recheck_until = 0;
                }
                rules[n] = st.rule(e);
                dists[n++] = uint16_t(len - i);
            }
            e = st.step(e, data[i]);
            ++i;
        }
        // A true state that began before the last jump may still be open: the last bytes from the root.
        if (jumped_to + a->open_depth - 1 > len)
            e = true_state(a, st, data, len);
    } else {
        for (; i < len; ++i) {
            if (st.accepting(e)) [[unlikely]] {
                rules[n] = st.rule(e);
                dists[n++] = uint16_t(len - i);
            }
            e = st.step(e, data[i]);
        }
    }
    if (st.accepting(e)) {
        rules[n] = st.rule(e);
        dists[n++] = 0;
    }
    *state = st.word(e) & ~QVX_SW_ACCEPT;
    return n;
}

} // namespace

uint32_t qvx_accel_scan(const qvx_accel_tag* a, const qvx_tag_patterns* tp, uint32_t* state, const uint8_t* data,
                        uint32_t len, uint32_t* rules, uint16_t* dists)
{
    if (!a || (*state >> 2) >= a->n_states)
        return qvx_tag_scan(tp, state, data, len, rules, dists);
    const qv::be32* first = tp->first_rule.get<const qv::be32>();
    if (a->next)
        return walk(a,
                    table_steps{a->next, a->byte_class, first, a->depth, a->row_of, a->state_of, a->n_classes,
                                a->n_rows, a->n_states, a->inv_classes, tp->rows.get<const qv::be32>(),
                                tp->sparse_start.get<const qv::be32>(), tp->sparse.get<const qv::be32>(),
                                tp->fail.get<const qv::be32>()},
                    state, data, len, rules, dists);
    if (!a->jumps || len < MIN_BLOCK)
        return qvx_tag_scan(tp, state, data, len, rules, dists);
    return walk(a, image_steps{tp, tp->rows.get<const qv::be32>(), first, a->depth, a->n_states}, state, data, len,
                rules, dists);
}

// ---------------------------------------------------------------------------------------------------

qvx_accel_set* qvx_accel_build(const qvx_config_header* cfg)
{
    const auto* fs = cfg ? cfg->filter_set.get<const qvx_filter_set>() : nullptr;
    if (!fs)
        return nullptr;
    uint64_t t0 = gf_clock_uptime_usec();
    auto* set = static_cast<qvx_accel_set*>(gf_zalloc(sizeof(qvx_accel_set)));
    if (!set)
        return nullptr;
    set->fs = fs;
    set->ntags = fs->ntags.get() < QVX_NTAGS ? fs->ntags.get() : QVX_NTAGS;
    uint64_t bytes = 0;
    uint32_t keys = 0;
    for (uint32_t t = 0; t < set->ntags; ++t) {
        if (!fs->tags[t].n_states.get())
            continue;
        const char* why = nullptr;
        qvx_accel_tag* a = set->tag[t] = qvx_accel_tag_build(&fs->tags[t], &why);
        if (!a)
            QVA_TRACE(1, AREA, "scan prefilter: tag %u: %s; it is walked plainly", unsigned(t), why);
        else if (a->limit)
            QVA_TRACE(2, AREA, "scan prefilter: tag %u: %s; its deeper bytes step through the image", unsigned(t),
                      a->limit);
        if (a)
            QVA_TRACE(3, AREA, "scan prefilter: tag %u: %u keys%s%s, windows every %u bytes%s", unsigned(t),
                      unsigned(a->keys), a->short_lens ? ", short strings by their tables" : "",
                      a->whole_prefix ? ", whole prefixes" : "", unsigned(a->windows ? a->stride : 0),
                      a->jumps ? "" : ", no jumps");
        set->facts[t] = qvx_rule_facts_build(fs, &fs->tags[t]);
        bytes += qvx_accel_tag_bytes(a) + qvx_accel_tag_table_bytes(a);
        keys += qvx_accel_tag_keys(a);
    }
    uint64_t us = gf_clock_uptime_usec() - t0;
    QVA_TRACE(2, AREA, "scan prefilter: %u keys, %llu bytes with the transition tables, built in %llu us",
              unsigned(keys), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(us));
    // A configuration with no pattern to key on keeps no set: its tags are walked plainly either way.
    bool any = false;
    for (uint32_t t = 0; t < set->ntags; ++t)
        any = any || set->tag[t];
    if (!any) {
        qvx_accel_free(set);
        return nullptr;
    }
    return set;
}

void qvx_accel_free(qvx_accel_set* set)
{
    if (!set)
        return;
    for (auto* t : set->tag)
        qvx_accel_tag_free(t);
    for (auto* f : set->facts)
        gf_free(f);
    gf_free(set);
}

namespace {

// The number of a tag descriptor of the configuration the set was built from; -1 for another's.
inline int tag_of(const qvx_accel_set* set, const qvx_tag_patterns* tp)
{
    return set && tp >= set->fs->tags && tp < set->fs->tags + set->ntags ? int(tp - set->fs->tags) : -1;
}

} // namespace

const qvx_accel_tag* qvx_accel_of(const qvx_accel_set* set, const qvx_tag_patterns* tp)
{
    int t = tag_of(set, tp);
    return t < 0 ? nullptr : set->tag[t];
}

const qvx_rule_fact* qvx_accel_facts(const qvx_accel_set* set, const qvx_tag_patterns* tp)
{
    int t = tag_of(set, tp);
    return t < 0 ? nullptr : set->facts[t];
}
