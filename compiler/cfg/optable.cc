// The op table shared by the statement compiler, the disassembler and the image check.
#include "compiler/cfg/records.h"

constexpr qvx_op_row qvx_op_table[QVX_NOPS] = {
    {"NOP", 0}, {"BREAK", 1}, {"EQ", 2}, {"!EQ", 130}, {"MASK", 3}, {"!MASK", 131}, {"AND", 4},
    {"GT", 5}, {"!GT", 133}, {"LT", 6}, {"!LT", 134}, {"UGT", 7}, {"!UGT", 135}, {"ULT", 8},
    {"!ULT", 136}, {"MGT", 9}, {"!MGT", 137}, {"MLT", 10}, {"!MLT", 138}, {"ADD", 11}, {"XOR", 12},
    {"SUB", 13}, {"OR", 14}, {"MUL", 15}, {"DIV", 16}, {"MOD", 17}, {"SHIFTL", 18}, {"SHIFTR", 19},
    {"LOADIMM", 21}, {"LOADIMMH", 22}, {"LOAD1", 23}, {"LOAD2BE", 24}, {"LOAD2LE", 25},
    {"LOAD4BE", 26}, {"LOAD4LE", 27}, {"LOADVAR", 28}, {"STOREVAR", 29}, {"GLOADVAR", 30},
    {"GSTOREVAR", 31}, {"GADD", 32}, {"PGSET", 33}, {"PGCLR", 34}, {"PGTEST", 35}, {"!PGTEST", 163},
    {"PGRESET", 36}, {"PGCMPEQ", 37}, {"!PGCMPEQ", 165}, {"PGCMPEQNODUP", 38},
    {"!PGCMPEQNODUP", 166}, {"EDREPLACE", 42}, {"EDREPLACEFILL", 43}, {"EDINSERT", 44},
    {"EDDELETE", 45}, {"EDCOPY", 46}, {"STARTCOUNT", 49}, {"CLRCOUNT", 50}, {"DROP", 51},
    {"DROPQ", 52}, {"SETDROP", 53}, {"CLRDROP", 54}, {"LOG", 55}, {"LOGR", 56}, {"OPEN", 57},
    {"CLOSE", 58}, {"CANCEL", 59}, {"FLUSH", 60}, {"IFOPEN", 61}, {"!IFOPEN", 189}, {"SKIP", 62},
    {"CALL", 63}, {"JUMP", 64}, {"IFTHEN", 65}, {"LEX", 67}, {"LEXREGION", 68}, {"MODINSERT", 70},
    {"MODREMOVE", 71}, {"MODSCOPE", 72}, {"STRALLOC", 73}, {"STRFREE", 74}, {"STRCAT", 75},
    {"STRLOAD", 76}, {"STRTOD", 77}, {"STRTOX", 78}, {"STRFMTX", 79}, {"STRFMTD", 80},
    {"STRGET", 81}, {"STRSET", 82}, {"STRLEN", 83}, {"STRTRUNK", 84}, {"STRSUBSTR", 85},
    {"DRULE_ALLOC", 86}, {"DRULE_SOURCE_IP", 87}, {"DRULE_SOURCE_IP_MASK", 88},
    {"DRULE_DEST_IP", 89}, {"DRULE_DEST_IP_MASK", 90}, {"DRULE_SOURCE_PORTS", 91},
    {"DRULE_DEST_PORTS", 92}, {"DRULE_PROTO", 93}, {"DRULE_TIMEOUT", 94}, {"DRULE_INCOMING", 95},
    {"DRULE_ADD", 96}, {"SOURCE_PORT", 97}, {"DEST_PORT", 98}, {"SOURCE_IP", 99}, {"DEST_IP", 100},
    {"CONN_PROTO", 101}, {"PACKET_IP_PROTO", 102}, {"PACKET_INTERFACE", 103},
    {"PACKET_IP_HEADER_LEN", 104}, {"PACKET_TRANSPORT_HEADER_LEN", 105},
    {"PACKET_TRANSPORT_DATA_LEN", 106}, {"PACKET_TRANSPORT_HEADER_LEX", 107},
    {"PACKET_IP_HEADER_LEX", 108}, {"PACKET_DEBUG", 109}, {"SIGNAL", 110}, {"DEBUG", 111},
    {"DUMP", 112}, {"OFFSET", 113}, {"TABLE_GET", 114}, {"TABLE_SET", 115}, {"TABLE_FIND", 116},
    {"TABLE_FIRST", 117}, {"TABLE_NEXT", 118}, {"TABLE_ENDFOR", 119}, {"LOR", 120}, {"LAND", 121},
    {"LNOT", 122},
};

namespace {

// Opcode -> row of the op table + 1 (0: not an opcode).
struct op_index {
    uint8_t row[256];
    constexpr op_index() : row{}
    {
        for (unsigned i = 0; i < QVX_NOPS; ++i)
            row[qvx_op_table[i].op] = uint8_t(i + 1);
    }
};
constexpr op_index kOpIndex;

} // namespace

const char* qvx_op_name(uint16_t op)
{
    if (op >= 256 || !kOpIndex.row[op])
        return nullptr;
    return qvx_op_table[kOpIndex.row[op] - 1].name;
}

bool qvx_op_valid(uint16_t op) { return op < 256 && kOpIndex.row[op]; }
