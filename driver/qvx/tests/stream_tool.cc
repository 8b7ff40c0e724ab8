// Runs the engine's URI normaliser and its base64 and zed modules over inputs given on stdin, one
// per line, for differential tests against python:
//   uri FLAGS HEX            -> "RC HEXOUT"  (path pass, then the query pass behind a "?")
//   b64 HEX CUTS             -> "RC HEXOUT SAME"
//   zed FORMAT HEX CUTS      -> "RC HEXOUT SAME"
// CUTS is "-" or a comma-separated list of offsets at which the input is split into chunks; RC is
// the first non-zero chunk result, else the result of closing the module; SAME is "same" when the output list holds the stream's bytes unchanged, else "changed".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_uri.h"
#include "driver/qvx/tests/stream_support.h"

namespace {

std::string hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o.empty() ? "-" : o;
}

std::string unhex(const std::string& h)
{
    std::string o;
    if (h == "-")
        return o;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        o += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return o;
}

std::vector<size_t> cuts_of(const std::string& c)
{
    std::vector<size_t> v;
    if (c == "-" || c.empty())
        return v;
    std::stringstream ss(c);
    std::string x;
    while (std::getline(ss, x, ','))
        v.push_back(std::stoul(x));
    return v;
}

std::string uri(uint32_t flags, const std::string& in)
{
    qvx_uri_opts o;
    qvx_uri_set_options(nullptr, &o);
    std::vector<uint8_t> out(8172);
    qvx_uri_state st{};
    st.out = out.data();
    st.out_cap = uint32_t(out.size());
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    auto len = uint32_t(in.size());
    uint32_t used = 0;
    int rc = 0;
    if (!(flags & QVX_UF_QUERY)) {
        rc = qvx_urinormalize(&o, &st, p, len, flags);
        if (rc >= 0) {
            used = uint32_t(rc);
            rc = used == len ? qvx_urifinish(&o, &st, flags) : 0;
        }
    }
    if (rc == 0 && ((flags & QVX_UF_QUERY) || used < len)) {
        st.state = 0;
        st.due = 0;
        st.watch = 0;
        rc = qvx_urinormalize(&o, &st, p + used, len - used, flags | QVX_UF_QUERY);
        if (rc >= 0)
            rc = qvx_urifinish(&o, &st, flags | QVX_UF_QUERY);
    }
    return std::to_string(rc) + " " + (rc ? "-" : hex(std::string(reinterpret_cast<char*>(out.data()), st.out_len)));
}

std::string module(uint32_t kind, uint32_t format, const std::string& in, const std::vector<size_t>& cuts)
{
    qvx_streams::module_result r = qvx_streams::run_module(kind, format, in, cuts);
    return std::to_string(r.rc) + " " + hex(r.got) + " " + (r.same ? "same" : "changed");
}

} // namespace

int main()
{
    qvx_init();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream ss(line);
        std::string mode, a, b, c;
        ss >> mode >> a >> b >> c;
        if (mode == "uri")
            std::cout << uri(uint32_t(std::stoul(a)), unhex(b)) << "\n";
        else if (mode == "b64")
            std::cout << module(QVX_MK_BASE64, 0, unhex(a), cuts_of(b)) << "\n";
        else if (mode == "zed")
            std::cout << module(QVX_MK_ZED, uint32_t(std::stoul(a)), unhex(b), cuts_of(c)) << "\n";
        else
            std::cout << "?\n";
        std::cout.flush();
    }
    qvx_exit();
    return 0;
}
