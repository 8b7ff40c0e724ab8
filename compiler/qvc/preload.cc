// Preload: the state of the previous configuration ("preload.gff") that a recompile keeps, so that
// instruction addresses, string offsets and connection-type numbers keep their values.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/cfg/cfgfile.h"
#include "compiler/qvc/qvc.h"

void preload()
{
    const char* name = "preload.gff";
    FILE* f = fopen(name, "rb");
    if (!f) {
        fprintf(stderr, "can't open preload file - ignored %s\n", name);
        return;
    }
    // The reader needs an 8-byte aligned buffer; vector<uint64_t> gives one.
    std::vector<uint64_t> aligned;
    size_t size = 0;
    bool short_read = true;
    if (fseek(f, 0, SEEK_END) == 0) {
        long len = ftell(f);
        if (len >= 0 && fseek(f, 0, SEEK_SET) == 0) {
            size = size_t(len);
            aligned.resize(size / 8 + 1);
            short_read = fread(aligned.data(), 1, size, f) != size;
        }
    }
    fclose(f);
    if (short_read || size < sizeof(qvx_config_header) + 4) {
        fprintf(stderr, "error reading preload file - ignored\n");
        return;
    }
    uint8_t* buf = reinterpret_cast<uint8_t*>(aligned.data());
    auto* h = reinterpret_cast<qvx_config_header*>(buf);
    uint32_t rev = h->revision, major = h->version_major, minor = h->version_minor,
             release = h->version_release, build = h->version_build;
    if (rev != QVX_CFG_REVISION || major != QVX_CFG_VERSION_MAJOR || minor != QVX_CFG_VERSION_MINOR ||
        release != QVX_CFG_VERSION_RELEASE) {
        fprintf(stderr, "revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n", int(major),
                int(minor), int(release), int(build), int(rev), int(QVX_CFG_VERSION_MAJOR),
                int(QVX_CFG_VERSION_MINOR), int(QVX_CFG_VERSION_RELEASE), int(QVX_CFG_VERSION_BUILD),
                int(QVX_CFG_REVISION));
        return;
    }
    if (build != QVX_CFG_VERSION_BUILD)
        fprintf(stderr, "revision missmatch info=%d.%d.0.%d:rev=%d expecting=%d.%d.0.%d:rev=%d\n", int(major),
                int(minor), int(build), int(rev), int(QVX_CFG_VERSION_MAJOR), int(QVX_CFG_VERSION_MINOR),
                int(QVX_CFG_VERSION_BUILD), int(QVX_CFG_REVISION));
    uint32_t trailing = qv::load_be32(buf + size - 4);
    if (trailing != QVX_CFG_MAGIC) {
        fprintf(stderr, "bad trailing magic %x, corrupt blob\n", trailing);
        return;
    }
    if (qvx_read_filters(size, buf) != 0) {
        fprintf(stderr, "corrupted preload file - ignored\n");
        return;
    }
    uint32_t mini = h->mini_size;
    printf("config size %d mini size %d\n", int(size), int(mini));
    uint32_t mini_magic = mini >= 4 && mini <= size ? qv::load_be32(buf + mini - 4) : 0;
    if (mini_magic != QVX_CFG_MAGIC) {
        fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", mini_magic);
        qvc_exit(1);
    }

    // Take over what later elements append to, so earlier numbers and offsets keep their values.
    const qvx_filter_set* fs = h->filter_set.get<qvx_filter_set>();
    const char* strings = fs->strings.get<const char>();
    g.strings.assign(strings, fs->strings_len.get());
    if (g.strings.empty())
        g.strings.push_back('\0');
    g.instruction_count = std::max<uint32_t>(fs->n_insns.get(), 1);
    g.pre_insns.assign(fs->insns.get<const char>(), size_t(fs->n_insns.get()) * sizeof(qvx_insn));
    uint32_t nrules = fs->n_ctype_rules;
    const qvx_ctype_rule* rules = fs->ctype_rules.get<const qvx_ctype_rule>();
    for (uint32_t i = 0; i < nrules; i++) {
        qvc_ctrule r;
        r.lo = rules[i].port_lo;
        r.hi = rules[i].port_hi;
        r.ifmask = rules[i].ifmask;
        r.ip = rules[i].ip;
        r.flags = rules[i].flags;
        r.icmptype = rules[i].icmp_type;
        r.sslid = rules[i].ssl_id;
        r.ctype = rules[i].ctype;
        r.fwd = rules[i].fwd_init;
        r.bwd = rules[i].bwd_init;
        g.ctrules.push_back(r);
    }
    for (unsigned t = 0; t < QVX_NCTYPE_SLOTS; t++) {
        g.ct_type_first[t] = fs->ctype_first_rule[t];
        g.ct_type_have[t] = t > 0 && t < fs->n_ids.get();
    }
    uint32_t n_ids = fs->n_ids;
    if (n_ids > uint32_t(g.next_ctype))
        g.next_ctype = int(std::min<uint32_t>(n_ids, 255));
    const qv::be32* extra = fs->id_extra.get<const qv::be32>();
    g.pre_id_extra.clear();
    for (uint32_t i = 0; i < n_ids; i++)
        g.pre_id_extra.push_back(extra[i]);
    qvc_code_preload(fs);
}
