#pragma once
// Include/exclude matching of integrity entity keys, the order in which the walks visit keys, and
// the translation of the rules' path patterns into regular expressions.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvacore/Regex.h"

namespace GFAgent {

class CSqliteDatabase;

// A rule's path pattern as a POSIX extended regular expression. subtree: the pattern names a
// directory and everything below it; translate false gives the empty text.
std::string PatternToRegEx(const std::string& pattern, bool caseSensitiveFormat, bool subtree, bool translate);

class CSystemIntegrityKeyMatch {
public:
    struct Pattern {
        std::string pattern;       // as stored (lower case when caseSensitive is 0)
        std::string regExPattern;  // empty: the pattern is compared as text
        int caseSensitive = 2;
        std::shared_ptr<QvaCore::CRegex> compiled;
    };
    struct Feature {
        std::string name, value;
        int caseSensitive = 2;
    };
    struct Block {
        int64_t includeExcludeId = 0;
        bool exclude = false;
        std::vector<Pattern> patterns;
        std::vector<Feature> features;
    };
    using Blocks = std::vector<Block>;

    virtual ~CSystemIntegrityKeyMatch() = default;

    // The include/exclude blocks of one entity set with their patterns and features, in block order.
    static Blocks LoadBlocks(CSqliteDatabase& db, const std::string& entityType, int64_t entitySetId);
    static bool HasPatternsOrFeatures(const Blocks& blocks);

    char KeySeparator() const { return '/'; }
    // The path below the base without the separator; "" for the base itself; the path unchanged when
    // it is not below the base.
    static std::string GetRelativeName(std::string_view base, std::string_view path);
    // Walk order of two keys: component by component, so a directory's whole subtree comes before its
    // next sibling ("/a/b/x" < "/a/b-c"). Negative, 0 or positive.
    static int CompareKeys(std::string_view a, std::string_view b);

    // Whether the path (below base) is an entity of the set: some include block takes it (any block
    // when there is none) and no exclude block does. context: what FeatureMatches needs (a file
    // descriptor for files, -1 when not opened).
    bool EntityMatches(const std::string& base, const std::string& path, intptr_t context, const Blocks& blocks) const;
    // Whether anything below the directory path could be included: false only when every include
    // block has patterns and none of them can reach below it.
    bool EntityPotentiallyMatchesAll(const Blocks& blocks, const std::string& base, const std::string& path) const;

protected:
    // An unknown feature does not limit the block.
    virtual bool FeatureMatches(const Feature&, const std::string&, intptr_t) const { return true; }
    // A pattern without an expression: compared as text.
    virtual bool TextPatternMatches(const std::string& pattern, const std::string& subject) const
    {
        return subject == pattern;
    }

private:
    bool BlockMatches(const Block& block, const std::string& relative, const std::string& path,
                      intptr_t context) const;
};

class CDirectoryIntegrityKeyMatch : public CSystemIntegrityKeyMatch {};

// Files know the feature "executable" ("true" or "false"), tested on the open descriptor.
class CFileIntegrityKeyMatch : public CSystemIntegrityKeyMatch {
public:
    using ExecutableTest = std::function<bool(const std::string& path, int fd)>;
    explicit CFileIntegrityKeyMatch(ExecutableTest test) : m_IsExecutable(std::move(test)) {}
    static bool FeaturesRequireFileOpen(const Blocks& blocks);

protected:
    bool FeatureMatches(const Feature& feature, const std::string& path, intptr_t context) const override;

private:
    ExecutableTest m_IsExecutable;
};

}  // namespace GFAgent
