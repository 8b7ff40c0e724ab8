#pragma once
// A configuration of one integrity rule with one file set over a tree, for the programs that run
// integrity monitoring outside the agent (the kill-and-restart probe, the benchmark).

#include <memory>
#include <string>
#include <vector>

#include "agent/integrity/SystemIntegrityThread.h"

namespace GFAgent {

inline CSystemIntegrityThread::ConfigSource OneFileSet(const std::string& tree, std::vector<std::string> attributes)
{
    return [tree, attributes](CSystemIntegrityThread::SSettings& s,
                              std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules) {
        s.realtime = false;
        s.hashNames = "sha1";
        if (rules) {
            rules->clear();
            auto rule = std::make_unique<GFRpc::CIntegrityRule>();
            rule->id = 1;
            rule->name = "tree";
            rule->hash = "1";
            auto set = std::make_unique<GFRpc::CEntitySet>();
            set->directory = tree;
            for (const std::string& a : attributes) {
                auto item = std::make_unique<GFRpc::CNameItem>();
                item->value = a;
                set->attributes.push_back(std::move(item));
            }
            rule->fileSets.push_back(std::move(set));
            rules->push_back(std::move(rule));
        }
        return true;
    };
}

}  // namespace GFAgent
