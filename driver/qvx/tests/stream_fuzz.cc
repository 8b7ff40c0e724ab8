// Fuzz targets of the stream code, one per build (STREAM_FUZZ):
//   1 the URI normaliser: flags and options from the first bytes, an output buffer of exactly its
//     capacity (a write past it is an ASan report);
//   2 the base64 decoder: the input split at offsets from the first bytes into buffers of exactly
//     3 x ceil((L + 3) / 4) bytes, and the result equal to one call over the whole input;
//   3 the zed module: format and splits from the first bytes; the inflated bytes equal those of the
//     whole input in one chunk;
//   4 the edit queue: up to 32 edits from the input against the byte model, into an output buffer
//     of exactly the computed length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/core_common.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_uri.h"
#include "driver/qvx/tests/stream_support.h"

namespace {

bool g_up = [] {
    gf_common_init();
    qvx_init();
    return true;
}();

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "stream_fuzz: %s\n", what);
    abort();
}

std::vector<size_t> cuts_from(const uint8_t* p, size_t n, size_t len)
{
    std::vector<size_t> cuts;
    size_t at = 0;
    for (size_t i = 0; i < n && len; ++i) {
        at += p[i] % 97;
        if (at >= len)
            break;
        if (at > 0 && (cuts.empty() || cuts.back() < at))
            cuts.push_back(at);
    }
    return cuts;
}

[[maybe_unused]] void fuzz_uri(const uint8_t* data, size_t size)
{
    if (size < 5)
        return;
    uint32_t flags = (data[0] & 7u) | (data[1] & 1 ? uint32_t(QVX_UF_QUERY) : 0u) | (data[1] & 2 ? uint32_t(QVX_UF_LATIN1) : 0u);
    qvx_uri_options u{};
    u.flags = uint16_t(data[2] << 8 | (data[1] & 0xF0));
    u.max_pathdepth = uint16_t(data[3] % 8);
    u.max_pathlen = uint16_t(data[4] % 64);
    for (int i = 0; i < 3; ++i)
        if (data[1] & (0x10 << i))
            u.uri_disallowed[i * 5] = 0xFF;
    qvx_uri_opts o;
    qvx_uri_set_options(&u, &o);
    uint32_t cap = 1 + data[3] * 4u;
    std::vector<uint8_t> out(cap);
    qvx_uri_state st{};
    st.out = out.data();
    st.out_cap = cap;
    const uint8_t* in = data + 5;
    auto len = uint32_t(size - 5);
    int rc = qvx_urinormalize(&o, &st, in, len, flags);
    if (rc > int(len))
        fail("consumed more than given");
    if (rc >= 0 && uint32_t(rc) < len) {
        st.state = st.due = 0;
        rc = qvx_urinormalize(&o, &st, in + rc, len - uint32_t(rc), flags | QVX_UF_QUERY);
    }
    if (rc >= 0)
        rc = qvx_urifinish(&o, &st, flags);
    if (st.out_len > cap)
        fail("output past its capacity");
    if (rc < 0 && (rc < -508 || rc > -500))
        fail("unknown error");
}

[[maybe_unused]] void fuzz_b64(const uint8_t* data, size_t size)
{
    if (size < 4)
        return;
    std::vector<size_t> cuts = cuts_from(data, 4, size - 4);
    const uint8_t* in = data + 4;
    size_t len = size - 4;
    auto decode = [&](const std::vector<size_t>& at, std::string* out) -> int {
        uint32_t acc = 0, count = 0;
        size_t from = 0;
        std::vector<size_t> ends = at;
        ends.push_back(len);
        for (size_t end : ends) {
            auto n = uint32_t(end - from);
            std::vector<uint8_t> buf(3 * ((n + 6) / 4) + 1); // 3 x ceil((n + 3) / 4) and a spare byte
            buf.back() = 0xA5;
            const uint8_t* used = nullptr;
            std::vector<uint8_t> piece(in + from, in + end); // a buffer of its own
            uint8_t* e = b64_decode(piece.data(), n, buf.data(), &used, &acc, &count);
            if (buf.back() != 0xA5)
                fail("decoder wrote past 3 x ceil((L + 3) / 4)");
            if (!e)
                return -1;
            out->append(reinterpret_cast<char*>(buf.data()), size_t(e - buf.data()));
            if (used != piece.data() + n)
                return -2;
            from = end;
        }
        return count == 0 || count == 6 ? 0 : -3;
    };
    std::string whole, split;
    int a = decode({}, &whole);
    int b = decode(cuts, &split);
    if ((a == 0) != (b == 0) || (a == 0 && whole != split))
        fail("split input decodes otherwise");
}

[[maybe_unused]] void fuzz_zed(const uint8_t* data, size_t size)
{
    if (size < 4)
        return;
    uint32_t format = data[0] % 6;
    std::string in(reinterpret_cast<const char*>(data + 4), size - 4);
    std::vector<size_t> cuts = cuts_from(data + 1, 3, in.size());
    auto whole = qvx_streams::run_module(QVX_MK_ZED, format, in, {});
    auto split = qvx_streams::run_module(QVX_MK_ZED, format, in, cuts);
    if (whole.rc != split.rc)
        fail("split input ends otherwise");
    if (whole.rc == 0 && (whole.got != split.got || !whole.same || !split.same))
        fail("split input inflates otherwise");
}

[[maybe_unused]] void fuzz_editq(const uint8_t* data, size_t size)
{
    static const char* texts[] = {"X", "INS", "overwrite-", "0123456789abcdef0123456789abcdef"};
    if (size < 2)
        return;
    uint32_t count = data[0] % 33;
    size_t n_in = data[1];
    const uint8_t* p = data + 2;
    const uint8_t* end = data + size;
    std::vector<qvx_edit> q;
    uint32_t base = 5000;
    for (uint32_t i = 0; i < count && end - p >= 3; ++i, p += 3) {
        qvx_edit e{};
        static const uint16_t kinds[] = {'*', ',', '-', '+'};
        e.kind = kinds[p[0] & 3];
        e.passive = (p[0] >> 2) & 1;
        e.log = (p[0] >> 3) & 1;
        e.pos = base + p[1] % (n_in + 8);
        const char* t = texts[(p[0] >> 4) & 3];
        e.data = reinterpret_cast<const uint8_t*>(t);
        e.len = e.kind == '-' ? p[2] : uint16_t(strlen(t));
        e.fill = p[2];
        auto at = q.begin();
        while (at != q.end() && at->pos <= e.pos)
            ++at;
        q.insert(at, e);
    }
    std::string in(n_in, 'a');
    for (size_t i = 0; i < n_in && p + i < end; ++i)
        in[i] = char(p[i]);
    std::vector<qvx_edit> work = q;
    uint32_t outlen = qvx_edit_outlen(work.data(), uint32_t(work.size()), base, uint32_t(in.size()));
    std::vector<uint8_t> out(outlen);
    uint32_t got = 0, hwm = 0;
    qvx_ctx ctx{};
    qvx_processeditq(&ctx, work.data(), uint32_t(work.size()), base, reinterpret_cast<const uint8_t*>(in.data()),
                     uint32_t(in.size()), out.data(), &got, &hwm);
    if (got != outlen || std::string(out.begin(), out.end()) != qvx_streams::edit_model(in, q, base))
        fail("edit queue differs from the model");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)g_up;
#if STREAM_FUZZ == 1
    fuzz_uri(data, size);
#elif STREAM_FUZZ == 2
    fuzz_b64(data, size);
#elif STREAM_FUZZ == 3
    fuzz_zed(data, size);
#else
    fuzz_editq(data, size);
#endif
    return 0;
}
