// Shared by the lexer tests: a stream lexed whole, at every split and in 1-byte chunks, the first
// record of a typedef in an image, and records laid over a typedef.
#pragma once

#include <gtest/gtest.h>

#include "driver/qvx/tests/lex_support.h"

namespace qvx_lexing {

// The result whole, at every split offset and in 1-byte chunks must agree; returns the whole run.
inline lex_result every_split(qvx_image& img, const std::string& data, bool bwd = false)
{
    lex_result whole = run_lex(img, data, {}, bwd);
    for (size_t cut = 1; cut < data.size(); ++cut) {
        lex_result r = run_lex(img, data, {cut}, bwd);
        EXPECT_TRUE(r == whole) << "split at " << cut << ":\n" << describe(r) << "\nwhole:\n" << describe(whole);
        if (!(r == whole))
            break;
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i < data.size(); ++i)
        bytes.push_back(i);
    lex_result r = run_lex(img, data, bytes, bwd);
    EXPECT_TRUE(r == whole) << "1-byte chunks:\n" << describe(r) << "\nwhole:\n" << describe(whole);
    return whole;
}

// Index of the first record of a typedef.
inline uint32_t type_start(qvx_image& img, const char* name)
{
    const auto* t = img.fs->types.get<const qvx_type_rec>();
    for (uint32_t i = 0; i < img.fs->n_types.get(); ++i)
        if (t[i].kind.get() == QVX_TK_RET && t[i].value.get()) {
            const char* s = qvx_fs_string(img.fs, t[i].value.get());
            if (s && std::string(s) == name)
                return i + 1;
        }
    return 0;
}

// Lays records {type, value} over a typedef from its first record; STRUCT and JUMP targets are
// relative to it. False when the typedef is not in the image.
inline bool overlay_types(qvx_image& img, const char* name, const std::vector<std::pair<uint32_t, uint32_t>>& raw)
{
    uint32_t s = type_start(img, name);
    if (!s)
        return false;
    auto* t = img.fs->types.get<qvx_type_rec>();
    for (size_t i = 0; i < raw.size(); ++i) {
        t[s + i].kind = raw[i].first;
        bool target = raw[i].first == QVX_TK_STRUCT || raw[i].first == QVX_TK_JUMP;
        t[s + i].value = target ? raw[i].second + s : raw[i].second;
    }
    return true;
}

} // namespace qvx_lexing
