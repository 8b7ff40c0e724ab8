#include "driver/host/nft_tables.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvahost {

namespace {

constexpr int kNftWaitMs = 2000;

uint16_t MsgType(int type)
{
    return uint16_t((NFNL_SUBSYS_NFTABLES << 8) | type);
}

// A netlink message being written: header, nf_tables header, attributes.
class Msg {
public:
    Msg(uint16_t type, uint16_t flags, int family, uint16_t res_id = 0)
    {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
        nfgenmsg g{};
        g.nfgen_family = uint8_t(family);
        g.version = NFNETLINK_V0;
        g.res_id = htons(res_id);
        m_b.append(reinterpret_cast<const char*>(&h), sizeof h);
        m_b.append(reinterpret_cast<const char*>(&g), sizeof g);
    }
    void Put(uint16_t type, const void* p, size_t n)
    {
        nlattr a{};
        a.nla_len = uint16_t(NLA_HDRLEN + n);
        a.nla_type = type;
        m_b.append(reinterpret_cast<const char*>(&a), sizeof a);
        m_b.append(static_cast<const char*>(p), n);
        m_b.append(NLA_ALIGN(n) - n, '\0');
    }
    void Str(uint16_t type, const std::string& s) { Put(type, s.c_str(), s.size() + 1); }
    void Be64(uint16_t type, uint64_t v)
    {
        uint32_t w[2] = {htonl(uint32_t(v >> 32)), htonl(uint32_t(v))};
        Put(type, w, sizeof w);
    }
    void Raw(const std::string& attrs) { m_b += attrs; }
    std::string Done()
    {
        nlmsghdr h;
        std::memcpy(&h, m_b.data(), sizeof h);
        h.nlmsg_len = uint32_t(m_b.size());
        std::memcpy(m_b.data(), &h, sizeof h);
        return m_b;
    }

private:
    std::string m_b;
};

// Calls f(type, whole attribute, its length) for each attribute of a run of them.
template <class F>
void ForAttrs(const char* p, size_t n, F f)
{
    while (n >= NLA_HDRLEN) {
        nlattr a;
        std::memcpy(&a, p, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > n)
            return;
        f(uint16_t(a.nla_type & NLA_TYPE_MASK), p, size_t(a.nla_len));
        const size_t step = NLA_ALIGN(a.nla_len);
        if (step >= n)
            return;
        p += step;
        n -= step;
    }
}

std::string CString(const char* attr, size_t len)
{
    const char* s = attr + NLA_HDRLEN;
    return std::string(s, strnlen(s, len - NLA_HDRLEN));
}

// An attribute copied as it came, padded with zeros of our own.
void Copy(std::string* to, const char* attr, size_t len)
{
    to->append(attr, len);
    to->append(NLA_ALIGN(len) - len, '\0');
}

// A nested attribute of `type` (its flags kept) around `inner`.
std::string Nest(const char* like, const std::string& inner)
{
    nlattr a;
    std::memcpy(&a, like, sizeof a);
    a.nla_len = uint16_t(NLA_HDRLEN + inner.size());
    std::string out(reinterpret_cast<const char*>(&a), sizeof a);
    return out + inner;
}

// The body of a rule as the kernel dumps it: its expressions, a counter's values left out (they move
// with every packet; a counter made anew starts at zero), and its user data.
std::string RuleBody(const char* attrs, size_t n)
{
    std::string exprs, user;
    ForAttrs(attrs, n, [&](uint16_t type, const char* a, size_t len) {
        if (type == NFTA_RULE_USERDATA) {
            Copy(&user, a, len);
            return;
        }
        if (type != NFTA_RULE_EXPRESSIONS)
            return;
        std::string list;
        ForAttrs(a + NLA_HDRLEN, len - NLA_HDRLEN, [&](uint16_t, const char* e, size_t elen) {
            std::string name;
            const char* name_attr = nullptr;
            size_t name_len = 0;
            ForAttrs(e + NLA_HDRLEN, elen - NLA_HDRLEN, [&](uint16_t t, const char* x, size_t xlen) {
                if (t == NFTA_EXPR_NAME) {
                    name = CString(x, xlen);
                    name_attr = x;
                    name_len = xlen;
                }
            });
            if (name == "counter") {
                std::string only;
                Copy(&only, name_attr, name_len);
                list += Nest(e, only);
            } else {
                Copy(&list, e, elen);
            }
        });
        exprs = Nest(a, list);
    });
    return exprs + user;
}

uint32_t Be32At(const char* attr)
{
    uint32_t w;
    std::memcpy(&w, attr + NLA_HDRLEN, 4);
    return ntohl(w);
}

uint64_t Be64At(const char* attr, size_t len)
{
    if (len < NLA_HDRLEN + 8)
        return 0;
    uint32_t w[2];
    std::memcpy(w, attr + NLA_HDRLEN, 8);
    return uint64_t(ntohl(w[0])) << 32 | ntohl(w[1]);
}

const char* Attrs(const std::string& msg, size_t* n)
{
    const size_t head = NLMSG_LENGTH(sizeof(nfgenmsg));
    *n = msg.size() > head ? msg.size() - head : 0;
    return msg.data() + head;
}

// ForAttrs over the attributes of an nf_tables message.
template <class F>
void ForMsgAttrs(const std::string& msg, F f)
{
    size_t n;
    const char* a = Attrs(msg, &n);
    ForAttrs(a, n, f);
}

int Family(const std::string& msg)
{
    nfgenmsg g;
    std::memcpy(&g, msg.data() + NLMSG_HDRLEN, sizeof g);
    return g.nfgen_family;
}

} // namespace

const NftChain* NftTable::Find(const std::string& name) const
{
    for (const NftChain& c : chains)
        if (c.name == name)
            return &c;
    return nullptr;
}

NftLink::NftLink()
{
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
}

NftLink::~NftLink()
{
    if (m_fd >= 0)
        close(m_fd);
}

namespace {

// Receives the answers to the message numbered `seq`, each handed to f(header, whole message); f
// returns false when the exchange is over. false on a time-out or a failed receive.
template <class F>
bool Receive(int fd, uint32_t seq, F f)
{
    std::vector<char> buf(1 << 16);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kNftWaitMs) <= 0)
            return false;
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || size_t(n) > buf.size())
            return false;
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq)
                continue; // an answer to an exchange that timed out
            if (!f(h, std::string(reinterpret_cast<const char*>(h), h->nlmsg_len)))
                return true;
        }
    }
}

bool Send(int fd, const std::string& b)
{
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(b.size());
}

void SetSeq(std::string* msg, uint32_t seq)
{
    nlmsghdr h;
    std::memcpy(&h, msg->data(), sizeof h);
    h.nlmsg_seq = seq;
    std::memcpy(msg->data(), &h, sizeof h);
}

int ErrorOf(const nlmsghdr* h)
{
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(int)))
        return -EPROTO;
    int e;
    std::memcpy(&e, NLMSG_DATA(h), sizeof e);
    return e;
}

} // namespace

int64_t NftLink::Generation()
{
    if (m_fd < 0)
        return -1;
    std::string req = Msg(MsgType(NFT_MSG_GETGEN), 0, AF_UNSPEC).Done();
    const uint32_t seq = ++m_seq;
    SetSeq(&req, seq);
    if (!Send(m_fd, req))
        return -1;
    int64_t gen = -1;
    Receive(m_fd, seq, [&](const nlmsghdr* h, const std::string& msg) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
            return false;
        if (h->nlmsg_type != MsgType(NFT_MSG_NEWGEN))
            return true;
        ForMsgAttrs(msg, [&](uint16_t type, const char* x, size_t len) {
            if (type == NFTA_GEN_ID && len >= NLA_HDRLEN + 4) {
                uint32_t id;
                std::memcpy(&id, x + NLA_HDRLEN, 4);
                gen = int64_t(ntohl(id));
            }
        });
        return false;
    });
    return gen;
}

bool NftLink::Dump(int type, std::vector<std::string>* msgs, bool* interrupted, std::string* err)
{
    msgs->clear();
    std::string req = Msg(MsgType(type), NLM_F_DUMP, AF_UNSPEC).Done();
    const uint32_t seq = ++m_seq;
    SetSeq(&req, seq);
    if (!Send(m_fd, req)) {
        *err = std::string("cannot ask nf_tables: ") + std::strerror(errno);
        return false;
    }
    int error = 0;
    bool done = false;
    bool got = Receive(m_fd, seq, [&](const nlmsghdr* h, const std::string& msg) {
        if (h->nlmsg_flags & NLM_F_DUMP_INTR)
            *interrupted = true;
        if (h->nlmsg_type == NLMSG_ERROR) {
            error = ErrorOf(h);
            return false;
        }
        if (h->nlmsg_type == NLMSG_DONE) {
            done = true;
            return false;
        }
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg)))
            msgs->push_back(msg);
        return true;
    });
    if (got && done)
        return true;
    *err = error ? std::string("nf_tables refused a listing: ") + std::strerror(-error)
                 : std::string("nf_tables did not answer a listing in time");
    return false;
}

bool NftLink::Read(const char* name, std::vector<NftTable>* tables, std::string* err)
{
    if (m_fd < 0) {
        *err = std::string("no netlink socket to nf_tables: ") + std::strerror(errno);
        return false;
    }
    for (int attempt = 0; attempt < 4; attempt++) {
        const int64_t before = Generation();
        std::vector<std::string> own, chains, rules;
        bool interrupted = false;
        if (before < 0) {
            *err = "nf_tables does not tell its generation";
            return false;
        }
        if (!Dump(NFT_MSG_GETTABLE, &own, &interrupted, err) || !Dump(NFT_MSG_GETCHAIN, &chains, &interrupted, err) ||
            !Dump(NFT_MSG_GETRULE, &rules, &interrupted, err))
            return false;
        if (interrupted || Generation() != before)
            continue;
        for (NftTable& t : *tables) {
            t.present = false;
            t.flags = 0;
            t.chains.clear();
        }
        auto table_of = [&](const std::string& msg, uint16_t table_attr) -> NftTable* {
            std::string table;
            ForMsgAttrs(msg, [&](uint16_t type, const char* x, size_t len) {
                if (type == table_attr)
                    table = CString(x, len);
            });
            if (table != name)
                return nullptr;
            for (NftTable& t : *tables)
                if (t.family == Family(msg))
                    return &t;
            return nullptr;
        };
        for (const std::string& msg : own) {
            NftTable* t = table_of(msg, NFTA_TABLE_NAME);
            if (!t)
                continue;
            t->present = true;
            ForMsgAttrs(msg, [&](uint16_t type, const char* x, size_t len) {
                if (type == NFTA_TABLE_FLAGS && len >= NLA_HDRLEN + 4) {
                    uint32_t f;
                    std::memcpy(&f, x + NLA_HDRLEN, 4);
                    t->flags = ntohl(f);
                }
            });
        }
        for (const std::string& msg : chains) {
            NftTable* t = table_of(msg, NFTA_CHAIN_TABLE);
            if (!t)
                continue;
            t->present = true;
            NftChain c;
            std::string hook, rest;
            ForMsgAttrs(msg, [&](uint16_t type, const char* x, size_t len) {
                if (type == NFTA_CHAIN_NAME)
                    c.name = CString(x, len);
                else if (type == NFTA_CHAIN_HOOK) {
                    Copy(&hook, x, len);
                    c.hooknum = -2; // a hook of no number still differs from none
                    ForAttrs(x + NLA_HDRLEN, len - NLA_HDRLEN, [&](uint16_t t, const char* h, size_t hlen) {
                        if (t == NFTA_HOOK_HOOKNUM && hlen >= NLA_HDRLEN + 4)
                            c.hooknum = int(Be32At(h));
                        else if (t == NFTA_HOOK_PRIORITY && hlen >= NLA_HDRLEN + 4)
                            c.priority = int32_t(Be32At(h));
                        else if (t == NFTA_HOOK_DEV)
                            c.device = CString(h, hlen);
                    });
                } else if (type == NFTA_CHAIN_TYPE || type == NFTA_CHAIN_POLICY) {
                    Copy(&rest, x, len);
                    if (type == NFTA_CHAIN_TYPE)
                        c.type = CString(x, len);
                }
            });
            if (!hook.empty())
                c.hook = hook + rest;
            t->chains.push_back(std::move(c));
        }
        for (const std::string& msg : rules) {
            NftTable* t = table_of(msg, NFTA_RULE_TABLE);
            if (!t)
                continue;
            std::string chain;
            NftRule r;
            ForMsgAttrs(msg, [&](uint16_t type, const char* x, size_t len) {
                if (type == NFTA_RULE_CHAIN)
                    chain = CString(x, len);
                else if (type == NFTA_RULE_HANDLE)
                    r.handle = Be64At(x, len);
            });
            size_t n;
            const char* a = Attrs(msg, &n);
            r.body = RuleBody(a, n);
            for (NftChain& c : t->chains)
                if (c.name == chain) {
                    c.rules.push_back(std::move(r));
                    break;
                }
        }
        return true;
    }
    *err = "the nf_tables ruleset kept changing while it was read";
    return false;
}

bool NftLink::Commit(const std::vector<std::string>& msgs, std::string* err)
{
    if (m_fd < 0) {
        *err = "no netlink socket to nf_tables";
        return false;
    }
    if (msgs.empty())
        return true;
    std::string batch = Msg(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES).Done();
    const uint32_t begin = ++m_seq;
    SetSeq(&batch, begin);
    std::vector<uint32_t> seqs;
    for (std::string m : msgs) {
        nlmsghdr h;
        std::memcpy(&h, m.data(), sizeof h);
        h.nlmsg_flags |= NLM_F_ACK;
        h.nlmsg_seq = ++m_seq;
        std::memcpy(m.data(), &h, sizeof h);
        seqs.push_back(h.nlmsg_seq);
        batch += m;
    }
    std::string end = Msg(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES).Done();
    SetSeq(&end, ++m_seq);
    batch += end;
    if (!Send(m_fd, batch)) {
        *err = std::string("cannot send to nf_tables: ") + std::strerror(errno);
        return false;
    }
    // Every message is answered, with 0 or its error (the kernel goes through all of them and
    // applies none when one fails); an error of the batch as such answers its first message.
    size_t answered = 0;
    int error = 0;
    std::vector<char> buf(1 << 16);
    while (answered < seqs.size() && !error) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, kNftWaitMs) <= 0) {
            *err = "nf_tables did not answer a change in time";
            return false;
        }
        ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("cannot read nf_tables' answer: ") + std::strerror(n < 0 ? errno : EPIPE);
            return false;
        }
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq < begin || h->nlmsg_seq > seqs.back() + 1)
                continue;
            const int e = ErrorOf(h);
            if (e) {
                error = e;
                *err = std::string("nf_tables refused the change: ") + std::strerror(-e);
                if (h->nlmsg_seq > begin && h->nlmsg_seq <= seqs.back())
                    *err += " (message " + std::to_string(h->nlmsg_seq - begin) + " of " +
                            std::to_string(seqs.size()) + ")";
            } else if (h->nlmsg_seq > begin && h->nlmsg_seq <= seqs.back()) {
                answered++;
            }
        }
    }
    return !error;
}

std::string NftNewTable(int family, const char* table, uint32_t flags)
{
    Msg m(MsgType(NFT_MSG_NEWTABLE), NLM_F_CREATE, family);
    m.Str(NFTA_TABLE_NAME, table);
    const uint32_t f = htonl(flags);
    m.Put(NFTA_TABLE_FLAGS, &f, sizeof f);
    return m.Done();
}

std::string NftNewChain(int family, const char* table, const std::string& chain, const std::string& hook)
{
    Msg m(MsgType(NFT_MSG_NEWCHAIN), NLM_F_CREATE, family);
    m.Str(NFTA_CHAIN_TABLE, table);
    m.Str(NFTA_CHAIN_NAME, chain);
    m.Raw(hook);
    return m.Done();
}

std::string NftDelChain(int family, const char* table, const std::string& chain)
{
    Msg m(MsgType(NFT_MSG_DELCHAIN), 0, family);
    m.Str(NFTA_CHAIN_TABLE, table);
    m.Str(NFTA_CHAIN_NAME, chain);
    return m.Done();
}

std::string NftFlushChain(int family, const char* table, const std::string& chain)
{
    Msg m(MsgType(NFT_MSG_DELRULE), 0, family);
    m.Str(NFTA_RULE_TABLE, table);
    m.Str(NFTA_RULE_CHAIN, chain);
    return m.Done();
}

std::string NftNewRule(int family, const char* table, const std::string& chain, const std::string& body, bool first)
{
    Msg m(MsgType(NFT_MSG_NEWRULE), uint16_t(NLM_F_CREATE | (first ? 0 : NLM_F_APPEND)), family);
    m.Str(NFTA_RULE_TABLE, table);
    m.Str(NFTA_RULE_CHAIN, chain);
    m.Raw(body);
    return m.Done();
}

std::string NftDelRule(int family, const char* table, const std::string& chain, uint64_t handle)
{
    Msg m(MsgType(NFT_MSG_DELRULE), 0, family);
    m.Str(NFTA_RULE_TABLE, table);
    m.Str(NFTA_RULE_CHAIN, chain);
    m.Be64(NFTA_RULE_HANDLE, handle);
    return m.Done();
}

} // namespace qvahost
