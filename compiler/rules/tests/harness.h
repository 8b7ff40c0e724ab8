// A minimal document around the rule compiler: messages are collected, one filter and one
// connection type can be open, events are a plain list.
#pragma once

#include <string>
#include <vector>

#include "compiler/rules/rules.h"

struct test_doc {
    qvr_state s;
    std::vector<std::string> msgs;  // "error: ..." and "note: ..."
    std::vector<std::string> events;
    bool filter_open = false;
    uint32_t filter_id = 12;
    uint16_t ctype = 1, seq = 0, pg = 0, flags = 0;
    int rule_count = 0, rule_no = 0;
    uint32_t fwd_word = 0, bwd_word = 0;

    test_doc(int state = QVR_ST_PAYLOAD, int nesting = 0)
    {
        s.host.ctx = this;
        s.host.error = [](void* c, const char* m) { static_cast<test_doc*>(c)->msgs.push_back(std::string("error: ") + m); };
        s.host.note = [](void* c, const char* m) { static_cast<test_doc*>(c)->msgs.push_back(std::string("note: ") + m); };
        s.host.events = &events;
        s.host.rule_no = &rule_no;
        s.host.filter = [](void* c, qvr_filter_ref* f) {
            auto* d = static_cast<test_doc*>(c);
            if (!d->filter_open)
                return false;
            f->id = d->filter_id;
            f->ctype = d->ctype;
            f->seq = d->seq;
            f->string_base = 1;
            f->pg = &d->pg;
            f->flags = &d->flags;
            f->rule_count = &d->rule_count;
            return true;
        };
        s.host.contype = [](void* c) { return int(static_cast<test_doc*>(c)->ctype); };
        s.host.init_word = [](void* c, bool fwd) {
            auto* d = static_cast<test_doc*>(c);
            return fwd ? &d->fwd_word : &d->bwd_word;
        };
        qvr_init(&s);
        s.own_state = state;
        s.own_nesting = nesting;
    }

    // Instructions appended by one piece of code text.
    std::vector<qvr_insn> code(const char* text)
    {
        size_t from = s.insns.size();
        qvr_compile_text(&s, text, strlen(text));
        return std::vector<qvr_insn>(s.insns.begin() + long(from), s.insns.end());
    }

    // Feeds an element start; atts as name, value pairs.
    void start(const char* name, std::vector<const char*> atts = {})
    {
        atts.push_back(nullptr);
        qvr_start(&s, name, atts.data());
    }
    void end(const char* name) { qvr_end(&s, name); }
    void text(const char* t) { qvr_text(&s, t, int(strlen(t))); }
    std::string messages() const
    {
        std::string all;
        for (const std::string& m : msgs)
            all += m + "\n";
        return all;
    }
};

#include <expat.h>

// Runs an XML fragment through expat into the rule compiler, playing the document level for the
// few top-level elements the code side leaves to it (fset, filter, conType, context, event).
inline void run_xml(test_doc* d, const std::string& fragment)
{
    std::string xml = "<fset>" + fragment + "</fset>";
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, d);
    XML_SetElementHandler(
        p,
        [](void* u, const char* name, const char** atts) {
            auto* d = static_cast<test_doc*>(u);
            if (qvr_start(&d->s, name, atts))
                return;
            std::string n = name;
            int& state = d->s.own_state;
            if (n == "filter") {
                state = QVR_ST_PAYLOAD;
                d->filter_open = true;
            } else if (n == "conType") {
                state = QVR_ST_CONTYPE;
                d->s.own_nesting++;
            } else if (n == "context") {
                state = QVR_ST_CODE;
                d->s.own_nesting++;
            } else if (n == "event") {
                for (int i = 0; atts[i]; i += 2)
                    if (std::string(atts[i]) == "name")
                        d->events.push_back(atts[i + 1]);
            }
        },
        [](void* u, const char* name) {
            auto* d = static_cast<test_doc*>(u);
            if (qvr_end(&d->s, name))
                return;
            std::string n = name;
            if (n == "filter") {
                d->s.own_state = QVR_ST_TOP;
                d->filter_open = false;
                if (d->rule_count)
                    d->seq++;
                d->rule_count = 0;
            } else if (n == "conType" || n == "context") {
                d->s.own_state = QVR_ST_TOP;
                d->s.own_nesting--;
            }
        });
    XML_SetCharacterDataHandler(p, [](void* u, const char* s, int len) {
        qvr_text(&static_cast<test_doc*>(u)->s, s, len);
    });
    if (XML_Parse(p, xml.data(), int(xml.size()), 1) != XML_STATUS_OK)
        d->msgs.push_back(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p)));
    XML_ParserFree(p);
}
