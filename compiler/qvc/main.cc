// qvc: compiles one filter XML document into one compiled filter configuration file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "compiler/cfg/cfgfile.h"
#include "compiler/qvc/input.h"
#include "compiler/qvc/output.h"
#include "compiler/qvc/qvc.h"

namespace {

void usage(const char* prog)
{
    fprintf(stderr, "%s: [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", prog);
}

const char options_text[] = "\nOptions:\n"
                            "  -h               print this help\n"
                            "  -r               raw mode, no BIO (compression or encryption)\n"
                            "  -s               dump statistics to qvc.stats\n"
                            "  -o <outfile>     specify output file\n"
                            "  -c <infile>      specify input file\n\n";

// Reads an image through the filter's own reader and image check, so that nothing the filter's
// install would refuse leaves here as a compiled configuration. Returns an empty string when it
// passes, else what failed.
std::string check_as_installed(const char* image, size_t len)
{
    // The install keeps the image and its bookkeeping in one object of less than 4 GiB.
    if (len >= 0xFFFFFFFFull - (1u << 20))
        return "the image is larger than the filter can hold (4 GiB)";
    std::vector<uint64_t> mem(len / 8 + 1);
    memcpy(mem.data(), image, len);
    qvx_cfg_set_allocator({malloc, free});
    if (int rc = qvx_read_filters(len, mem.data()))
        return "the filter can't read the image (" + std::to_string(rc) + ")";
    qvx_cfg_fault fault = {};
    if (qvx_validate_filters(mem.data(), len, &fault))
        return std::string("the filter's check refuses the image: ") + (fault.what ? fault.what : "?") + " " +
               std::to_string(fault.index);
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    qvc_build_case_tables();
    const char* prog = argc > 0 ? argv[0] : "qvc";
    const char* infile = nullptr;
    const char* outfile = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "-h") == 0) {
            usage(prog);
            fputs(options_text, stdout);
            return 0;
        } else if (strcmp(a, "-r") == 0) {
            qvc_use_bio = 0;
        } else if (strcmp(a, "-s") == 0) {
            if (!qvc_statsfp)
                qvc_statsfp = fopen("qvc.stats", "w");
        } else if (strcmp(a, "-o") == 0 || strcmp(a, "-c") == 0) {
            if (i + 1 >= argc)
                break;
            (a[1] == 'o' ? outfile : infile) = argv[++i];
        } else {
            fprintf(stderr, "%s: invalid option '%s'\n\n", prog, a);
            usage(prog);
            qvc_exit(1);
        }
    }
    if (!infile || i < argc) {
        usage(prog);
        qvc_exit(1);
    }

    FILE* in = fopen(infile, "rb");
    if (!in) {
        fprintf(stderr, "can't open %s\n", infile);
        qvc_exit(1);
    }
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    qvc_infile = infile;
    qvc_input* chain = qvc_crypto_setup(in);
    parsefilters(chain);
    qvc_crypto_cleanup(chain);
    fclose(in);

    std::string defpath;
    if (!outfile) {
        // The input path cut at its last "." (anywhere in the path), then ".gff"; at most 1023 characters.
        defpath = infile;
        size_t dot = defpath.rfind('.');
        if (dot != std::string::npos)
            defpath.resize(dot);
        defpath = (defpath + ".gff").substr(0, 1023);
        outfile = defpath.c_str();
    }
    FILE* out = fopen(outfile, "wb");
    if (!out) {
        fprintf(stderr, "can't open %s for writing: %s\n", outfile, strerror(errno));
        qvc_exit(1);
    }
    // The image is made in memory and checked as the filter will check it before a byte is written.
    char* image = nullptr;
    size_t image_len = 0;
    FILE* mem = open_memstream(&image, &image_len);
    bool ok = mem && qvc_write_output(mem);
    if (mem && fclose(mem) != 0)
        ok = false;
    if (ok) {
        std::string refused = check_as_installed(image, image_len);
        if (!refused.empty()) {
            fprintf(stderr, "error: %s\n", refused.c_str());
            g.nerrors++;
            ok = false;
        }
    }
    if (ok && fwrite(image, 1, image_len, out) != image_len)
        ok = false;
    free(image);
    if (fflush(out) != 0 || ferror(out))
        ok = false;
    int err = errno;
    if (fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // A partial file must not pass for a configuration; devices and other non-files stay.
        struct stat st;
        if (stat(outfile, &st) == 0 && S_ISREG(st.st_mode))
            unlink(outfile);
        if (g.nerrors > 0) {
            fprintf(stderr, "%d errors during parsing\n", g.nerrors);
            qvc_exit(1);
        }
        fprintf(stderr, "error writing %s: %s\n", outfile, strerror(err ? err : EIO));
        qvc_exit(1);
    }
    qvc_exit(0);
}
