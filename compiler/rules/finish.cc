// The steps around the parse: taking over a previous configuration's numbered vectors, and after
// the parse resolving jump keys and virtual ports and ordering the event rules.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "compiler/rules/internal.h"

template <typename T>
static void take(std::vector<T>* out, const qvx_ptr& p, uint32_t n)
{
    out->resize(n);
    if (n)
        memcpy(static_cast<void*>(out->data()), p.get<const void>(), size_t(n) * sizeof(T));
}

void qvr_preload(qvr_state* s, const qvx_filter_set* fs)
{
    const qvx_insn* in = fs->insns.get<const qvx_insn>();
    uint32_t n = fs->n_insns;
    if (n == 0)
        return;
    s->insns.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        s->insns[i].op = in[i].op;
        s->insns[i].mode = in[i].mode;
        s->insns[i].a = in[i].operand;
        s->insns[i].b = in[i].operand2;
    }
    const qvx_type_rec* t = fs->types.get<const qvx_type_rec>();
    s->types.resize(fs->n_types);
    for (uint32_t i = 0; i < fs->n_types.get(); i++)
        s->types[i] = qvr_trec{t[i].kind, t[i].value};
    take(&s->bytesets, fs->bytesets, fs->n_bytesets);
    take(&s->regexes, fs->regexes, fs->n_regexes);
    take(&s->searches, fs->searches, fs->n_searches);
    // Typedef names come back from the header record of each typedef (kind 55 with its name).
    const std::string& area = *s->host.strings;
    for (uint32_t i = 0; i < s->types.size(); i++)
        if (s->types[i].kind == QVX_TK_RET && s->types[i].value > 0 && s->types[i].value < area.size())
            if (s->typenames.emplace(area.c_str() + s->types[i].value, i + 1).second)
                s->preloaded_types[area.c_str() + s->types[i].value] = true;
    s->code_mark = qvr_count(s);
}

void qvr_finish(qvr_state* s, std::vector<uint32_t>* event_index)
{
    for (qvr_trec& t : s->types) {
        if (t.kind != QVX_TK_JUMP_KEY)
            continue;
        auto it = s->type_keys.find(t.value);
        if (it == s->type_keys.end()) {
            qvr_errf(s, "internal symbol fixup error");
            t = qvr_trec{QVX_TK_JUMP, 0xFFFFFFFF};
        } else {
            t = qvr_trec{QVX_TK_JUMP, it->second};
        }
    }
    uint32_t drule_ctype = 0;
    for (uint32_t i = 0; i < s->insns.size(); i++) {
        qvr_insn& in = s->insns[i];
        if (in.op == QVX_OP_DRULE_ALLOC) {
            int ct = s->host.vport_ctype ? s->host.vport_ctype(s->host.ctx, in.a) : -1;
            if (ct < 0) {
                qvr_notef(s, "could not map virtual port %d", int(in.a));
                ct = 0;
            }
            in.a = drule_ctype = uint32_t(ct);
        } else if (in.op == QVX_OP_DRULE_ADD) {
            in.a = drule_ctype;
        } else if (in.op == QVX_OP_JUMPSYM) {
            auto it = s->insn_keys.find(in.a);
            if (it == s->insn_keys.end())
                qvr_errf(s, "internal symbol fixup error");
            in.a = it == s->insn_keys.end() ? 0xFFFFFFFF : it->second;
            in.op = QVX_OP_JUMP;
        }
        if (!qvx_op_valid(in.op))
            qvr_errf(s, "internal consistency error on opcode %d\n", int(in.op));
    }

    std::stable_sort(s->event_rules.begin(), s->event_rules.end(),
                     [](const qvx_pattern_rule& a, const qvx_pattern_rule& b) {
                         uint32_t ea = a.pat_offset, eb = b.pat_offset;
                         return ea != eb ? ea < eb : a.code.get() < b.code.get();
                     });
    size_t nevents = s->host.events ? s->host.events->size() : 0;
    event_index->assign(nevents, 0);
    std::vector<bool> used(nevents, false);
    for (size_t i = s->event_rules.size(); i-- > 0;) {
        uint32_t e = s->event_rules[i].pat_offset;
        if (e < nevents) {
            (*event_index)[e] = uint32_t(i);
            used[e] = true;
        }
    }
    for (size_t e = 0; e < nevents; e++)
        if (!used[e])
            fprintf(stderr, "note: event \"%s\" defined but never used\n", (*s->host.events)[e].c_str());
    qvx_pattern_rule end;
    memset(&end, 0, sizeof end);
    end.pat_offset = uint32_t(nevents + 1);
    s->event_rules.push_back(end);
    for (unsigned t = 0; t < QVX_NTAGS; t++)
        s->tag_rules[t].resize(s->tag_count[t]);
}

template <typename T>
static void point(qvx_ptr* p, const std::vector<T>& v)
{
    p->set(v.empty() ? nullptr : v.data());
}

void qvr_fill(qvr_state* s, const std::vector<uint32_t>& event_index, qvr_image* img, qvx_filter_set* fs)
{
    img->insns.resize(s->insns.size());
    for (size_t i = 0; i < s->insns.size(); i++) {
        img->insns[i].op = s->insns[i].op;
        img->insns[i].mode = s->insns[i].mode;
        img->insns[i].operand = s->insns[i].a;
        img->insns[i].operand2 = s->insns[i].b;
    }
    img->types.resize(s->types.size());
    for (size_t i = 0; i < s->types.size(); i++) {
        img->types[i].kind = s->types[i].kind;
        img->types[i].value = s->types[i].value;
    }
    img->event_index.resize(event_index.size());
    for (size_t i = 0; i < event_index.size(); i++)
        img->event_index[i] = event_index[i];
    img->event_rules = s->event_rules;
    img->uri = s->uri;

    point(&fs->insns, img->insns);
    fs->n_insns = uint32_t(img->insns.size());
    point(&fs->types, img->types);
    fs->n_types = uint32_t(img->types.size());
    point(&fs->bytesets, s->bytesets);
    fs->n_bytesets = uint32_t(s->bytesets.size());
    point(&fs->regexes, s->regexes);
    fs->n_regexes = uint32_t(s->regexes.size());
    point(&fs->searches, s->searches);
    fs->n_searches = uint32_t(s->searches.size());
    point(&fs->event_index, img->event_index);
    fs->n_events = uint32_t(img->event_index.size());
    point(&fs->event_rules, img->event_rules);
    fs->n_event_rules = uint32_t(img->event_rules.size());
    fs->uri_options.set(&img->uri);
    fs->uri_options_len = uint32_t(sizeof img->uri);
    for (unsigned b = 0; b < QVX_NLOG_BANDS; b++)
        fs->log_bands[b] = s->log_bands[b];
}
