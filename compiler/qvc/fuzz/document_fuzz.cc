// Fuzz target: one filter XML document through the whole compile, written to /dev/null.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "compiler/qvc/input.h"
#include "compiler/qvc/output.h"
#include "compiler/qvc/qvc.h"

namespace {

struct run_ended {};

void stop_run(int)
{
    throw run_ended{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The compiler's messages go to standard error; run libFuzzer with -close_fd_mask=3 to hide them.
    static const bool ready = [] {
        qvc_build_case_tables();
        qvc_exit_hook = stop_run;
        return true;
    }();
    (void)ready;
    qvc_reset();
    qvc_use_bio = 0;
    std::vector<uint8_t> copy(data, data + size);
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), size ? size : 1, "rb");
    if (!f)
        return 0;
    qvc_input* in = qvc_crypto_setup(f);
    try {
        parsefilters(in);
        if (FILE* out = fopen("/dev/null", "wb")) {
            qvc_write_output(out);
            fclose(out);
        }
    } catch (const run_ended&) {
    }
    qvc_crypto_cleanup(in);
    fclose(f);
    if (g.parser)
        XML_ParserFree(g.parser);
    g.parser = nullptr;
    return 0;
}
