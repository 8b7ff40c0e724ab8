// Reads a compiled image in full and runs the reader's validation pass over it, as the module does
// before it installs one. Prints "ok" or the first failed check; exit status 0 only for "ok".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/cfg/cfgfile.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    std::vector<uint64_t> buf;  // 8-byte aligned, as the reader needs
    std::vector<char> data;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    buf.resize(data.size() / 8 + 1);
    memcpy(buf.data(), data.data(), data.size());
    qvx_cfg_set_allocator(qvx_allocator{malloc, free});
    int rc = qvx_read_filters(data.size(), buf.data());
    if (rc != 0) {
        printf("read failed: %d\n", rc);
        return 1;
    }
    qvx_cfg_fault fault{"", 0};
    rc = qvx_validate_filters(buf.data(), data.size(), &fault);
    if (rc != 0) {
        printf("invalid: %s at %u\n", fault.what, fault.index);
        return 1;
    }
    printf("ok\n");
    return 0;
}
