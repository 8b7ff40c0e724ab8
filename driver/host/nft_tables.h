// The nf_tables tables of this network namespace, read and changed in-process over netlink: what
// the watch of the hooks uses where the iptables tools write nf_tables, so that a repair costs a few
// messages to the kernel instead of runs of the tools (seconds on a loaded host).
//
// A rule is kept as the kernel hands it out: its expressions and user data, the counters' values
// left out. Two rules with equal bodies are equal to the kernel, and a body sent back in a new rule
// makes the same rule again, so the tools list it as they listed the original.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvahost {

struct NftRule {
    uint64_t handle = 0;
    std::string body; // netlink attributes of a rule: expressions, user data
};

struct NftChain {
    std::string name;
    std::string hook; // a base chain's hook, type and policy attributes; empty for other chains
    // Where a base chain sits: its hook's number (-1: not a base chain), priority and device, and its
    // type. Two chains of one name and family see the same packets at the same point when these agree.
    int hooknum = -1;
    int32_t priority = 0;
    std::string device;
    std::string type;
    std::vector<NftRule> rules;

    bool SameHook(const NftChain& o) const
    {
        return hooknum == o.hooknum && priority == o.priority && device == o.device && type == o.type;
    }
};

// One table of one family (NFPROTO_IPV4, NFPROTO_IPV6) as the kernel holds it.
struct NftTable {
    int family = 0;
    bool present = false;
    uint32_t flags = 0; // NFT_TABLE_F_*: a dormant table's chains are taken off their hooks
    std::vector<NftChain> chains;

    const NftChain* Find(const std::string& name) const;
};

// A netlink socket to nf_tables; every exchange on it waits at most `kNftWaitMs` per answer.
class NftLink {
public:
    NftLink();
    ~NftLink();
    NftLink(const NftLink&) = delete;
    NftLink& operator=(const NftLink&) = delete;

    bool Ok() const { return m_fd >= 0; }
    // The ruleset generation, which every change of any table moves on; -1 when it cannot be had.
    int64_t Generation();
    // The tables named `name` of each of `tables`' families, all read within one generation of the
    // ruleset (read again when a change came in between). false with a message when they cannot be.
    bool Read(const char* name, std::vector<NftTable>* tables, std::string* err);
    // One transaction: the kernel applies all of `msgs` or none. false with a message when refused.
    bool Commit(const std::vector<std::string>& msgs, std::string* err);

private:
    bool Dump(int type, std::vector<std::string>* msgs, bool* interrupted, std::string* err);
    int m_fd = -1;
    uint32_t m_seq = 0;
};

// Messages of a transaction, for NftLink::Commit.
// A table made, or given `flags` where it stands.
std::string NftNewTable(int family, const char* table, uint32_t flags);
std::string NftNewChain(int family, const char* table, const std::string& chain, const std::string& hook);
std::string NftDelChain(int family, const char* table, const std::string& chain);
std::string NftFlushChain(int family, const char* table, const std::string& chain);
// `first`: put ahead of every rule of the chain; else after the last.
std::string NftNewRule(int family, const char* table, const std::string& chain, const std::string& body, bool first);
std::string NftDelRule(int family, const char* table, const std::string& chain, uint64_t handle);

} // namespace qvahost
