// The accelerated automaton walk.
//
// Shape: a hashed bitmap of keys: for every state of depth KEY_DEPTH (the first KEY_DEPTH bytes of
// the longer strings) and every accepting state shallower than that, one 4-byte window of its string
// (a 4-gram, case-folded), the one least frequent in text by a table of runs of three bytes counted
// over English documentation and by the set's own statistics (a window that many of the set's strings
// share is common in text too); the states shallower than four are keyed by all their bytes (their
// own hash families in the same bitmap). A position is a hit when one of its keys is in the bitmap;
// bytes are folded for the key by setting bit 5, which joins each upper-case letter with its lower
// case (and a few other pairs: a false hit costs a few walked bytes, never a match). Why windows and
// not the first four bytes: the first four bytes of words ("inte", "comp", "cons") are among the most
// frequent 4-grams of the language, and keys there make a few percent of all positions hits on text.
// One probe per position into a table of 32 bytes per key stays in the first or second cache level,
// and eight positions are probed at once with AVX2 (a gather of the bitmap words). A table gives the
// depth of every state. When every keyed string is KEY_DEPTH bytes long (no string shorter), the
// bitmap holds instead the hash of each one's whole first KEY_DEPTH bytes, keyed where it starts
// (o = 0 below): hits are then the starts of true prefixes, give or take the hash, and the walk
// lands on them. Otherwise a hit is checked a second time before any walk: the first (up to eight)
// bytes of the keyed strings, read back from the window by each window offset in use, hashed into a
// second bitmap; on text most hits are windows inside words that do not begin a keyed string. The
// bytes that are walked go through a transition table made from the same automaton (build_table);
// automata too large for one step through the image.
//
// Why the skip is exact. A keyed state's string at q has its window at q+o, o <= BACK = KEY_DEPTH-4.
// Standing after byte i-1 in a state of depth d, let p be the first hit at or after i-d that passes
// the second check (positions whose four bytes are not all in the block count as hits, and so do
// those whose strings would run past the block; a keyed string that starts at q >= 0 passes both
// checks at its window) and c = max(i-d, p-BACK): no keyed string
// starts in [i-d, c), and the walk jumps to c in the root when c > i. From c on each walked state W is
// the longest suffix of the bytes since c that is a string prefix; the true state T may be longer only
// if it began before c. Every string of depth KEY_DEPTH or more begins with a keyed state, and every
// accepting state shallower than that is keyed, so (following the jumps from the last point where the
// walk was exact, each jump's search covers what the walked bytes before it could still reach) a T
// that began before c is shallower than KEY_DEPTH and not accepting: W accepts exactly when T does,
// and then W = T, so the match points (rule record and distance, in order) are the plain walk's. T and
// W are equal again KEY_DEPTH-1 bytes after c; if the block ends sooner, its last KEY_DEPTH-1 bytes are
// walked again from the root, which gives T, so the state left for the next block is the plain walk's.
#include "driver/qvx/qvx_accel.h"

#include <immintrin.h>

#include <atomic>

#include "compiler/cfg/trie_walk.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_time.h"

// Kinds of keyed string for the second check of a hit: window offset 0-4, length 4-8.
constexpr uint32_t MAX_PROBES = 25;

struct qvx_accel_tag {
    const uint64_t* bits; // the key bitmap, 1 << nbits bits
    uint32_t shift;       // 32 - nbits
    uint32_t n_states;    // states described by depth
    uint32_t keys;        // distinct keys
    uint8_t short_lens;   // bit L set: a string of L < 4 bytes exists
    bool avx2;            // the processor has AVX2: eight positions per probe
    bool jumps;           // the walk passes over the bytes the bitmap rules out
    // Every keyed string is KEY_DEPTH bytes long (no string or accepting state is shallower): the
    // bitmap holds their whole first KEY_DEPTH bytes, keyed where they start, and needs no second
    // check.
    bool whole_prefix;
    // The second check of a hit (null: none): a bitmap of the keyed strings' first bytes (up to
    // eight), hashed with the offset of their window, probed once per (offset, length) in use.
    const uint64_t* confirm_bits;
    uint32_t confirm_shift; // 64 - its bits
    uint32_t n_probes;
    uint8_t probe_back[MAX_PROBES];  // how far the string's start lies before the window
    uint64_t probe_mask[MAX_PROBES]; // the string's bytes among the eight read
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
    uint8_t byte_class[256];
};

namespace {

constexpr const char* AREA = "net.qvx";
constexpr uint32_t KEY_BITS_PER_KEY = 256, CONFIRM_BITS_PER_KEY = 16;
constexpr uint32_t MIN_NBITS = 12, MAX_NBITS = 23;
// Blocks shorter than this are walked plainly: the jumps cannot pay for themselves.
constexpr uint32_t MIN_BLOCK = 32;
// The depth of the states keyed for the strings as long or longer, and the furthest a key's window
// lies from its string's start.
constexpr uint32_t KEY_DEPTH = 8, BACK = KEY_DEPTH - 4;

constexpr uint32_t FOLD = 0x20202020u;
constexpr uint32_t MASK[4] = {0xFFFFFFFFu, 0xFFu, 0xFFFFu, 0xFFFFFFu};
constexpr uint32_t SALT[4] = {0, 0x5bd1e995u, 0x1b873593u, 0xcc9e2d51u};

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

inline uint32_t key_hash(uint32_t key, unsigned len, uint32_t shift)
{
    return ((key ^ SALT[len & 3]) * 0x9E3779B1u) >> shift;
}

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v; // x86-64: bytes p[0..3] in bits 0..31
}

inline bool bit_test(const uint64_t* bits, uint32_t h) { return (bits[h >> 6] >> (h & 63)) & 1; }

inline bool short_candidate(const qvx_accel_tag* a, uint32_t x)
{
    for (unsigned l = 1; l < 4; ++l)
        if ((a->short_lens >> l & 1) && bit_test(a->bits, key_hash(x & MASK[l], l, a->shift)))
            return true;
    return false;
}

inline uint64_t confirm_hash(uint64_t x, uint32_t probe, uint32_t shift)
{
    return ((x ^ (uint64_t(probe + 1) * 0x632BE59BD9B4E019ull)) * 0x9E3779B97F4A7C15ull) >> shift;
}

// Whether a keyed string may start at a hit's window: its first bytes, read back from the window by
// each offset in use, are in the second bitmap. A string too near the block's end to be read stands.
inline bool confirmed(const qvx_accel_tag* a, const uint8_t* data, uint32_t p, uint32_t len)
{
    if (!a->confirm_bits)
        return true;
    for (uint32_t k = 0; k < a->n_probes; ++k) {
        uint32_t back = a->probe_back[k];
        if (p < back)
            continue; // the string would start before the block, before the search began
        if (p - back + 8 > len)
            return true;
        uint64_t x;
        __builtin_memcpy(&x, data + p - back, 8);
        uint64_t h = confirm_hash((x | 0x2020202020202020ull) & a->probe_mask[k], k, a->confirm_shift);
        if ((a->confirm_bits[h >> 6] >> (h & 63)) & 1)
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

// The first candidate of a whole-prefix tag in [p, last), sixteen positions per round while 24 bytes
// remain (*found set), or the position where the rounds stopped.
__attribute__((target("avx2"))) uint32_t prefix_candidates_avx2(const qvx_accel_tag* a, const uint8_t* data,
                                                                uint32_t p, uint32_t last, bool* found)
{
    const int* words = reinterpret_cast<const int*>(a->bits);
    const __m128i shift = _mm_cvtsi32_si128(int(a->shift));
    // The second probe reads up to p+23 <= len-1 = last+6.
    for (; p + 17 <= last; p += 16) {
        uint32_t m = prefix8(words, data + p, shift) | prefix8(words, data + p + 8, shift) << 8;
        if (m) {
            *found = true;
            return p + uint32_t(__builtin_ctz(m));
        }
    }
    return p;
}

// Eight positions p .. p+7 at once (bytes p .. p+15 read): the keys of each, folded and hashed, their
// bits gathered from the bitmap; a mask with bit k set when position p+k is a candidate.
template <bool SHORT>
__attribute__((target("avx2"))) inline uint32_t probe8(const int* words, uint32_t short_lens, const uint8_t* at,
                                                       __m256i mul, __m128i shift)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6, 7, 5, 6, 7, 8, 6, 7,
                                            8, 9, 7, 8, 9, 10);
    __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    __m256i keys = _mm256_or_si256(_mm256_shuffle_epi8(x, spread), _mm256_set1_epi32(int(FOLD)));
    __m256i hit = lookup8(words, keys, mul, shift);
    for (unsigned l = 1; SHORT && l < 4; ++l)
        if (short_lens >> l & 1) {
            __m256i k = _mm256_xor_si256(_mm256_and_si256(keys, _mm256_set1_epi32(int(MASK[l]))),
                                         _mm256_set1_epi32(int(SALT[l])));
            hit = _mm256_or_si256(hit, lookup8(words, k, mul, shift));
        }
    return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
}

// The probe of next_candidate, sixteen positions per round while 24 bytes remain: the first
// candidate (*found set), or the position where the rounds stopped. SHORT: the tag has short keys.
template <bool SHORT>
__attribute__((target("avx2"))) uint32_t candidates_avx2(const qvx_accel_tag* a, const uint8_t* data, uint32_t p,
                                                         uint32_t last, uint32_t len, bool* found)
{
    const int* words = reinterpret_cast<const int*>(a->bits);
    const __m256i mul = _mm256_set1_epi32(int(0x9E3779B1u));
    const __m128i shift = _mm_cvtsi32_si128(int(a->shift));
    // Position p+15's key ends at p+18; the second probe reads up to p+23 <= len-1 = last+2.
    for (; p + 21 <= last; p += 16) {
        uint32_t m = probe8<SHORT>(words, a->short_lens, data + p, mul, shift) |
                     probe8<SHORT>(words, a->short_lens, data + p + 8, mul, shift) << 8;
        for (; m; m &= m - 1)
            if (confirmed(a, data, p + uint32_t(__builtin_ctz(m)), len)) {
                *found = true;
                return p + uint32_t(__builtin_ctz(m));
            }
    }
    return p;
}

// The first candidate position in [from, last) that passes the second check, or `last` (positions
// from `last` on lack bytes and count as candidates).
uint32_t next_candidate(const qvx_accel_tag* a, const uint8_t* data, uint32_t from, uint32_t last, uint32_t len)
{
    const uint64_t* bits = a->bits;
    const uint32_t shift = a->shift;
    uint32_t p = from;
    if (a->whole_prefix) {
        if (a->avx2) {
            bool found = false;
            p = prefix_candidates_avx2(a, data, p, last, &found);
            if (found)
                return p;
        }
        for (; p < last; ++p)
            if (bit_test(bits, prefix_hash(load32(data + p) | FOLD, load32(data + p + 4) | FOLD, shift)))
                return p;
        return last;
    }
    if (a->avx2) {
        bool found = false;
        p = a->short_lens ? candidates_avx2<true>(a, data, p, last, len, &found)
                          : candidates_avx2<false>(a, data, p, last, len, &found);
        if (found)
            return p;
    }
    if (a->short_lens) {
        for (; p < last; ++p) {
            uint32_t x = load32(data + p) | FOLD;
            if (bit_test(bits, key_hash(x, 0, shift)) || short_candidate(a, x))
                return p;
        }
        return last;
    }
    // Eight positions per round from two overlapping 8-byte loads (bytes p .. p+11), one branch per
    // round.
    for (; p + 9 <= last; p += 8) {
        uint64_t lo, hi;
        __builtin_memcpy(&lo, data + p, 8);
        __builtin_memcpy(&hi, data + p + 4, 8);
        lo |= 0x2020202020202020ull;
        hi |= 0x2020202020202020ull;
        uint32_t m = 0;
        for (unsigned k = 0; k < 4; ++k) {
            m |= uint32_t(bit_test(bits, key_hash(uint32_t(lo >> (8 * k)), 0, shift))) << k;
            m |= uint32_t(bit_test(bits, key_hash(uint32_t(hi >> (8 * k)), 0, shift))) << (k + 4);
        }
        for (; m; m &= m - 1)
            if (confirmed(a, data, p + uint32_t(__builtin_ctz(m)), len))
                return p + uint32_t(__builtin_ctz(m));
    }
    for (; p < last; ++p)
        if (bit_test(bits, key_hash(load32(data + p) | FOLD, 0, shift)) && confirmed(a, data, p, len))
            return p;
    return last;
}

// ---------------------------------------------------------------------------------------------------
// Registry: the prefilters of each converted configuration, found by its filter set.

struct accel_set {
    const qvx_filter_set* fs;
    uint32_t ntags;
    qvx_accel_tag* tag[QVX_NTAGS];
};

constexpr int kSlots = 4;
std::atomic<accel_set*> g_sets[kSlots];

void set_free(accel_set* s)
{
    if (!s)
        return;
    for (auto* t : s->tag)
        qvx_accel_tag_free(t);
    gf_free(s);
}

} // namespace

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

// Text cost of the window at o (higher is rarer): its two runs of three bytes, less the log of how
// many windows of the set's strings equal it.
int window_cost(const uint8_t* str, uint32_t o, uint32_t set_count)
{
    int c = 0;
    for (uint32_t k = 0; k < 2; ++k)
        c += triple_cost(pair_class(str[o + k]), pair_class(str[o + k + 1]), pair_class(str[o + k + 2]));
    for (; set_count > 1; set_count >>= 1)
        c -= 2; // about 1.5 units per halving
    return c;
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
    if (!n_table || entries > MAX_TABLE_ENTRIES || entries > ENTRY_ROW)
        return false;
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
        qvx_accel_tag_drop_table(a);
        return false;
    }
    a->n_classes = n_classes;
    a->n_rows = n_rows;
    a->inv_classes = ((uint64_t(1) << 40) + n_classes - 1) / n_classes;
    a->table_bytes = sizeof(uint32_t) * (entries + uint64_t(n_states) + n_table);
    return true;
}

// The states that get a key: those of depth KEY_DEPTH, and the accepting ones above them.
inline bool keyed(uint32_t depth, uint32_t first_rule)
{
    return depth == KEY_DEPTH || (depth < KEY_DEPTH && depth > 0 && first_rule);
}

// The string of state s (depth bytes), from the breadth-first tree: its parent and last byte.
void state_string(uint32_t s, const uint32_t* parent, const uint8_t* byte, uint32_t depth, uint8_t* out)
{
    for (uint32_t k = depth; k > 0; --k) {
        out[k - 1] = byte[s];
        s = parent[s];
    }
}

} // namespace

qvx_accel_tag* qvx_accel_tag_build(const qvx_tag_patterns* tp)
{
    uint32_t n_states = tp->n_states.get(), n_rows = tp->n_rows.get();
    if (!n_states || !n_rows)
        return nullptr;
    const qv::be32* rows = tp->rows.get<const qv::be32>();
    const qv::be32* first = tp->first_rule.get<const qv::be32>();
    // Breadth first over every state: a state is first reached by its own string, so the order gives
    // each state's depth, and the state and byte it was reached from give its string.
    auto* depth = static_cast<uint8_t*>(gf_alloc(n_states));
    auto* queue = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * n_states));
    auto* parent = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * n_states));
    auto* byte = static_cast<uint8_t*>(gf_alloc(n_states));
    auto* seen = static_cast<uint8_t*>(gf_zalloc(n_states));
    uint32_t* order = nullptr; // the states with rows in the transition table, n_table of them
    uint32_t n_table = 0;
    gram_counts grams{};
    uint64_t* keys = nullptr;
    qvx_accel_tag* a = nullptr;
    uint32_t n_keys = 0, n_keyed = 0, n_windows = 0;
    // Per key of a string of four bytes or more: its first bytes (up to eight, folded) and its kind,
    // window offset * 5 + length - 4.
    uint64_t* prefixes = nullptr;
    uint8_t* kinds = nullptr;
    bool all_whole = true; // every key's string is KEY_DEPTH bytes long
    uint8_t short_lens = 0;
    bool ok = depth && queue && parent && byte && seen;
    if (ok) {
        __builtin_memset(depth, 255, n_states); // a state the walk cannot reach: as deep as any
        depth[0] = 0;
        seen[0] = 1;
        queue[0] = 0;
        uint32_t head = 0, tail = 1;
        while (head < tail && ok) {
            uint32_t s = queue[head++];
            if (depth[s] == 255) {
                ok = false; // deeper than a pattern can be: leave the tag to the plain walk
                break;
            }
            uint32_t w = s << 2 | (s >= n_rows ? QVX_SW_SPARSE : 0);
            for (uint32_t c = 0; c < 256; ++c) {
                if (c >= 'A' && c <= 'Z')
                    continue; // letters match either case
                uint32_t t = (s < n_rows ? rows[s * 256 + c].get() : qvx_tag_step(tp, w, uint8_t(c))) >> 2;
                if (t >= n_states || seen[t])
                    continue;
                seen[t] = 1;
                depth[t] = uint8_t(depth[s] + 1);
                n_keyed += keyed(depth[t], first[t].get());
                parent[t] = s;
                byte[t] = uint8_t(c);
                queue[tail++] = t;
                if (keyed(depth[t], first[t].get()) && depth[t] >= 4)
                    n_windows += depth[t] - 3;
            }
        }
        if (ok)
            order = table_order(queue, tail, depth, &n_table);
    }
    gf_free(queue);
    gf_free(seen);
    ok = ok && grams.init(n_windows) && (keys = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * (n_keyed + 1)))) &&
         (prefixes = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * (n_keyed + 1)))) &&
         (kinds = static_cast<uint8_t*>(gf_alloc(n_keyed + 1)));
    uint8_t str[256];
    // The set's statistics: how many windows of its strings equal each 4-gram.
    for (uint32_t t = 1; ok && t < n_states; ++t) {
        if (!keyed(depth[t], first[t].get()) || depth[t] < 4)
            continue;
        state_string(t, parent, byte, depth[t], str);
        for (uint32_t o = 0; o + 4 <= depth[t]; ++o)
            ++*grams.at(gram_at(str, o));
    }
    // One key per keyed state: its least frequent window, or all its bytes when shorter than 4.
    for (uint32_t t = 1; ok && t < n_states; ++t) {
        if (!keyed(depth[t], first[t].get()))
            continue;
        uint32_t d = depth[t];
        state_string(t, parent, byte, d, str);
        if (d < 4) {
            uint32_t key = 0;
            for (uint32_t k = 0; k < d; ++k)
                key |= uint32_t(str[k] | 0x20) << (8 * k);
            keys[n_keys++] = key | uint64_t(d) << 32;
            short_lens |= uint8_t(1u << d);
            continue;
        }
        uint32_t best = 0;
        int best_cost = -1;
        for (uint32_t o = 0; o + 4 <= d; ++o) {
            int cost = window_cost(str, o, *grams.at(gram_at(str, o)));
            if (cost > best_cost) {
                best_cost = cost;
                best = o;
            }
        }
        uint32_t plen = d < KEY_DEPTH ? d : KEY_DEPTH;
        all_whole &= plen == KEY_DEPTH;
        uint64_t prefix = 0;
        for (uint32_t k = 0; k < plen; ++k)
            prefix |= uint64_t(str[k] | 0x20) << (8 * k);
        prefixes[n_keys] = prefix;
        kinds[n_keys] = uint8_t(best * 5 + plen - 4);
        keys[n_keys++] = gram_at(str, best);
    }
    grams.release();
    gf_free(parent);
    gf_free(byte);
    if (ok) {
        uint32_t nbits = MIN_NBITS;
        while (nbits < MAX_NBITS && (uint64_t(1) << nbits) < uint64_t(n_keys) * KEY_BITS_PER_KEY)
            ++nbits;
        size_t map_bytes = (size_t(1) << nbits) / 8;
        // Strings under four bytes have no window to read back from: such tags go without the check.
        uint32_t cbits = MIN_NBITS;
        while (cbits < MAX_NBITS && (uint64_t(1) << cbits) < uint64_t(n_keys) * CONFIRM_BITS_PER_KEY)
            ++cbits;
        const bool whole = all_whole && !short_lens && n_keys;
        size_t confirm_bytes = short_lens || whole ? 0 : (size_t(1) << cbits) / 8;
        a = static_cast<qvx_accel_tag*>(gf_zalloc(sizeof(qvx_accel_tag) + map_bytes + confirm_bytes));
        if (a && confirm_bytes) {
            auto* cb = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(a + 1) + map_bytes);
            int8_t probe_of[MAX_PROBES];
            __builtin_memset(probe_of, -1, sizeof probe_of);
            a->confirm_shift = 64 - cbits;
            for (uint32_t i = 0; i < n_keys; ++i) {
                uint32_t kind = kinds[i];
                if (probe_of[kind] < 0) {
                    uint32_t plen = kind % 5 + 4;
                    probe_of[kind] = int8_t(a->n_probes);
                    a->probe_back[a->n_probes] = uint8_t(kind / 5);
                    a->probe_mask[a->n_probes++] = plen == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * plen)) - 1;
                }
                uint64_t h = confirm_hash(prefixes[i], uint32_t(probe_of[kind]), a->confirm_shift);
                cb[h >> 6] |= uint64_t(1) << (h & 63);
            }
            a->confirm_bits = cb;
        }
        if (a) {
            auto* bits = reinterpret_cast<uint64_t*>(a + 1);
            a->shift = 32 - nbits;
            uint32_t distinct = 0;
            for (uint32_t i = 0; i < n_keys; ++i) {
                uint32_t k = uint32_t(keys[i]), len = uint32_t(keys[i] >> 32);
                uint32_t h = whole ? prefix_hash(uint32_t(prefixes[i]), uint32_t(prefixes[i] >> 32), a->shift)
                                   : key_hash(k & MASK[len], len, a->shift);
                distinct += !((bits[h >> 6] >> (h & 63)) & 1);
                bits[h >> 6] |= uint64_t(1) << (h & 63);
            }
            a->bits = bits;
            a->n_states = n_states;
            a->keys = distinct;
            a->short_lens = short_lens;
            a->avx2 = __builtin_cpu_supports("avx2");
            a->jumps = true;
            a->whole_prefix = whole;
            a->depth = depth;
            a->bytes = sizeof(qvx_accel_tag) + map_bytes + confirm_bytes + n_states;
            if (order)
                build_table(a, tp, depth, order, n_table);
            depth = nullptr;
        }
    }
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
bool qvx_accel_tag_pays(const qvx_accel_tag* a) { return a && !(a->short_lens & 0x6); }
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

template <class Steps>
uint32_t walk(const qvx_accel_tag* a, const Steps& st, uint32_t* state, const uint8_t* data, uint32_t len,
              uint32_t* rules, uint16_t* dists)
{
    uint32_t e = st.start(*state), n = 0, i = 0;
    if (a->jumps && len >= MIN_BLOCK) {
        // Positions from `last` on lack the bytes of a key; `back`: how far a keyed string may start
        // before its key.
        const uint32_t last = len - (a->whole_prefix ? KEY_DEPTH - 1 : 3), back = a->whole_prefix ? 0 : BACK;
        uint32_t hit = 0; // the first hit at or after the position it was searched from
        bool have_hit = false;
        uint32_t jumped_to = 0; // the last jump's target
        while (i < len) {
            uint32_t d = st.depth_of(e);
            if (d < DEEP && d <= i) {
                uint32_t from = i - d;
                if (!have_hit || from > hit) {
                    hit = next_candidate(a, data, from, last, len);
                    have_hit = true;
                }
                uint32_t c = hit > from + back ? hit - back : from;
                if (c > i) {
                    jumped_to = c;
                    i = c;
                    e = 0; // the root, in either form
                }
            }
            if (st.accepting(e)) [[unlikely]] {
                rules[n] = st.rule(e);
                dists[n++] = uint16_t(len - i);
            }
            e = st.step(e, data[i]);
            ++i;
        }
        // A true state that began before the last jump may still be open: the last bytes from the root.
        if (jumped_to + KEY_DEPTH - 1 > len) {
            e = 0;
            for (uint32_t k = len - (KEY_DEPTH - 1); k < len; ++k)
                e = st.step(e, data[k]);
        }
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

namespace {

// A tag walked without jumps keeps its transition table but not the bitmap; null when it has no
// table (the image's walk serves) or no memory.
qvx_accel_tag* without_keys(qvx_accel_tag* a)
{
    qvx_accel_tag* slim = a->next ? static_cast<qvx_accel_tag*>(gf_alloc(sizeof(qvx_accel_tag))) : nullptr;
    if (!slim) {
        qvx_accel_tag_free(a);
        return nullptr;
    }
    *slim = *a;
    slim->bits = nullptr;
    slim->confirm_bits = nullptr;
    slim->keys = 0;
    slim->jumps = false;
    slim->bytes = sizeof(qvx_accel_tag) + a->n_states;
    gf_free(a); // the record and its bitmap; the arrays now belong to the copy
    return slim;
}

} // namespace

// ---------------------------------------------------------------------------------------------------

int qvx_accel_build(qvx_config_header* cfg)
{
    qvx_accel_release(cfg);
    const auto* fs = cfg ? cfg->filter_set.get<const qvx_filter_set>() : nullptr;
    if (!fs)
        return 0;
    uint64_t t0 = gf_clock_uptime_usec();
    auto* set = static_cast<accel_set*>(gf_zalloc(sizeof(accel_set)));
    if (!set)
        return -1;
    set->fs = fs;
    set->ntags = fs->ntags.get() < QVX_NTAGS ? fs->ntags.get() : QVX_NTAGS;
    uint64_t bytes = 0;
    uint32_t keys = 0;
    for (uint32_t t = 0; t < set->ntags; ++t) {
        if (!fs->tags[t].n_states.get())
            continue;
        set->tag[t] = qvx_accel_tag_build(&fs->tags[t]);
        if (!set->tag[t])
            QVA_TRACE(1, AREA, "scan prefilter: no memory for tag %u; it is walked plainly", unsigned(t));
        qvx_accel_tag* a = set->tag[t];
        if (a && !qvx_accel_tag_pays(a)) {
            QVA_TRACE(2, AREA, "scan prefilter: tag %u has strings of one or two bytes; it is walked without jumps",
                      unsigned(t));
            set->tag[t] = a = without_keys(a);
        }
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
        set_free(set);
        return 0;
    }
    for (auto& slot : g_sets) {
        accel_set* none = nullptr;
        if (slot.compare_exchange_strong(none, set, std::memory_order_acq_rel))
            return 0;
    }
    QVA_TRACE(1, AREA, "scan prefilter: no slot; the tags are walked plainly");
    set_free(set);
    return -1;
}

void qvx_accel_release(qvx_config_header* cfg)
{
    const auto* fs = cfg ? cfg->filter_set.get<const qvx_filter_set>() : nullptr;
    if (!fs)
        return;
    for (auto& slot : g_sets) {
        accel_set* s = slot.load(std::memory_order_acquire);
        if (s && s->fs == fs && slot.compare_exchange_strong(s, nullptr, std::memory_order_acq_rel))
            set_free(s);
    }
}

void qvx_accel_release_all()
{
    for (auto& slot : g_sets)
        set_free(slot.exchange(nullptr, std::memory_order_acq_rel));
}

const qvx_accel_tag* qvx_accel_of(const qvx_tag_patterns* tp)
{
    for (auto& slot : g_sets) {
        const accel_set* s = slot.load(std::memory_order_acquire);
        if (s && tp >= s->fs->tags && tp < s->fs->tags + s->ntags)
            return s->tag[tp - s->fs->tags];
    }
    return nullptr;
}
