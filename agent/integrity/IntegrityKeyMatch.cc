#include "agent/integrity/IntegrityKeyMatch.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <map>

#include "agent/core/SqliteDatabase.h"
#include "qvacore/Log.h"

namespace GFAgent {

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool EndsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> Components(std::string_view path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string PatternToRegEx(const std::string& patternIn, bool caseSensitiveFormat, bool subtree, bool translate)
{
    const std::string S = "/";
    if (!translate)
        return {};
    if (patternIn.empty() || patternIn == "/")
        return "^$";
    if (patternIn == "**" || patternIn == "**/*" || patternIn == "*/**")
        return ".*";
    if (patternIn == "**/")
        return "^([^" + S + "]*" + S + ")*$";
    std::string pattern = caseSensitiveFormat ? patternIn : Lower(patternIn);
    QvaCore::LogTrace("SysI", "PatternToRegEx() - pattern is '%s'", pattern.c_str());
    for (size_t at; (at = pattern.find("**/**")) != std::string::npos;)
        pattern.replace(at, 5, "**");
    pattern.erase(0, pattern.find_first_not_of('/') == std::string::npos ? pattern.size()
                                                                          : pattern.find_first_not_of('/'));
    const bool endsWithSeparator = !pattern.empty() && pattern.back() == '/';

    std::string suffix;
    std::string rest = pattern;
    if (EndsWith(rest, "*/**")) {
        rest.resize(rest.size() - 4);
        suffix = ".*";
    } else if (EndsWith(rest, "/**") || EndsWith(rest, "/**/*")) {
        rest.resize(rest.size() - (EndsWith(rest, "/**") ? 3 : 5));
        suffix = "(" + S + ".*)*";
    } else if (EndsWith(rest, "/**/") || EndsWith(rest, "/**/*/")) {
        rest.resize(rest.size() - (EndsWith(rest, "/**/") ? 4 : 6));
        suffix = "([^" + S + "]*" + S + ")+";
    }

    std::string text;
    bool previousWasAny = false;
    bool first = true;
    for (const std::string& component : Components(rest)) {
        if (!first && !previousWasAny)
            text += S;
        first = false;
        if (component == "**") {
            text += "([^" + S + "]*" + S + ")*";
            previousWasAny = true;
            continue;
        }
        previousWasAny = false;
        for (size_t i = 0; i < component.size(); ++i) {
            char c = component[i];
            switch (c) {
            // "+" too: names such as "libstdc++6" are meant literally, and a run of repetition
            // operators makes regcomp's memory grow exponentially.
            case '$': case '(': case ')': case '.': case '[': case ']': case '^': case '{': case '}': case '+':
                text += '\\';
                text += c;
                break;
            case '*': text += "([^" + S + "]*)"; break;
            case '?': text += "([^" + S + "]{1})"; break;
            case '\\':
                if (i + 1 < component.size()) {
                    text += '\\';
                    text += component[++i];
                }
                break;
            default: text += c;
            }
        }
    }
    if (subtree) {
        text += "(" + S + ".+" + ")?";
        if (text.compare(0, S.size(), S) != 0)
            text = S + text;
    } else if (endsWithSeparator) {
        text += S;
    }
    std::string regex = "^" + text + suffix + "$";
    QvaCore::LogTrace("SysI", "                   regex is '%s'", regex.c_str());
    return regex;
}

CSystemIntegrityKeyMatch::Blocks CSystemIntegrityKeyMatch::LoadBlocks(CSqliteDatabase& db, const std::string& entityType,
                                                                      int64_t entitySetId)
{
    Blocks blocks;
    std::map<int64_t, size_t> index;
    auto ie = db.Prepare("SELECT [includeExcludeId],[exclude] FROM [IncludeExcludes] WHERE [entityType]=?1 AND "
                         "[entitySetId]=?2 ORDER BY [includeExcludeId];");
    ie.Bind(1, entityType);
    ie.Bind(2, entitySetId);
    while (ie.Step()) {
        Block block;
        block.includeExcludeId = ie.GetInt64(0);
        block.exclude = ie.GetInt64(1) != 0;
        index[block.includeExcludeId] = blocks.size();
        blocks.push_back(std::move(block));
    }
    if (blocks.empty())
        return blocks;
    auto patterns = db.Prepare("SELECT [includeExcludeId],[pattern],[regExPattern],[caseSensitive] FROM [Patterns] "
                               "WHERE [includeExcludeId] IN (SELECT [includeExcludeId] FROM [IncludeExcludes] WHERE "
                               "[entityType]=?1 AND [entitySetId]=?2) ORDER BY rowid;");
    patterns.Bind(1, entityType);
    patterns.Bind(2, entitySetId);
    while (patterns.Step()) {
        Pattern p;
        p.pattern = patterns.GetText(1);
        p.regExPattern = patterns.GetText(2);
        p.caseSensitive = patterns.IsNull(3) ? 2 : patterns.GetInt(3);
        if (!p.regExPattern.empty()) {
            p.compiled = std::make_shared<QvaCore::CRegex>();
            if (!p.compiled->Compile(p.regExPattern))
                QvaCore::LogWarning("Pattern '%s' of an integrity rule does not compile: %s", p.pattern.c_str(),
                                    p.compiled->GetError().c_str());
        }
        blocks[index[patterns.GetInt64(0)]].patterns.push_back(std::move(p));
    }
    auto features = db.Prepare("SELECT [includeExcludeId],[name],[value],[caseSensitive] FROM [Features] WHERE "
                               "[includeExcludeId] IN (SELECT [includeExcludeId] FROM [IncludeExcludes] WHERE "
                               "[entityType]=?1 AND [entitySetId]=?2) ORDER BY rowid;");
    features.Bind(1, entityType);
    features.Bind(2, entitySetId);
    while (features.Step()) {
        Feature f;
        f.name = features.GetText(1);
        f.value = features.GetText(2);
        f.caseSensitive = features.IsNull(3) ? 2 : features.GetInt(3);
        blocks[index[features.GetInt64(0)]].features.push_back(std::move(f));
    }
    return blocks;
}

bool CSystemIntegrityKeyMatch::HasPatternsOrFeatures(const Blocks& blocks)
{
    return std::any_of(blocks.begin(), blocks.end(),
                       [](const Block& b) { return !b.patterns.empty() || !b.features.empty(); });
}

std::string CSystemIntegrityKeyMatch::GetRelativeName(std::string_view base, std::string_view path)
{
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    if (path == base)
        return {};
    if (base == "/")
        return std::string(path.size() > 1 && path[0] == '/' ? path.substr(1) : path);
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')
        return std::string(path.substr(base.size() + 1));
    return std::string(path);
}

int CSystemIntegrityKeyMatch::CompareKeys(std::string_view a, std::string_view b)
{
    const std::vector<std::string> x = Components(a), y = Components(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        int c = x[i].compare(y[i]);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

bool CSystemIntegrityKeyMatch::BlockMatches(const Block& block, const std::string& relative, const std::string& path,
                                            intptr_t context) const
{
    if (!block.patterns.empty()) {
        bool any = false;
        for (const Pattern& p : block.patterns) {
            const std::string& subject = p.caseSensitive == 0 ? Lower(relative) : relative;
            if (p.compiled ? (p.compiled->IsValid() && p.compiled->Matches(subject)) : TextPatternMatches(p.pattern, subject)) {
                any = true;
                break;
            }
        }
        if (!any)
            return false;
    }
    for (const Feature& f : block.features)
        if (!FeatureMatches(f, path, context))
            return false;
    return true;
}

bool CSystemIntegrityKeyMatch::EntityMatches(const std::string& base, const std::string& path, intptr_t context,
                                             const Blocks& blocks) const
{
    const std::string relative = GetRelativeName(base, path);
    bool anyInclude = false, included = false;
    for (const Block& b : blocks) {
        if (b.exclude)
            continue;
        anyInclude = true;
        if (!included && BlockMatches(b, relative, path, context))
            included = true;
    }
    if (anyInclude && !included)
        return false;
    for (const Block& b : blocks)
        if (b.exclude && BlockMatches(b, relative, path, context))
            return false;
    return true;
}

bool CSystemIntegrityKeyMatch::EntityPotentiallyMatchesAll(const Blocks& blocks, const std::string& base,
                                                           const std::string& path) const
{
    const std::vector<std::string> dir = Components(GetRelativeName(base, path));
    bool anyInclude = false;
    for (const Block& b : blocks) {
        if (b.exclude)
            continue;
        anyInclude = true;
        if (b.patterns.empty())
            return true;
        for (const Pattern& p : b.patterns) {
            if (!p.compiled)  // compared as text: below only when the text goes deeper
                return true;
            std::vector<std::string> parts = Components(p.pattern);
            bool reachable = true;
            for (size_t i = 0; i < dir.size() && reachable; ++i) {
                if (i < parts.size() && parts[i] == "**")
                    return true;
                if (i + 1 >= parts.size()) {
                    reachable = false;
                    break;
                }
                std::string component = p.caseSensitive == 0 ? Lower(dir[i]) : dir[i];
                reachable = fnmatch(parts[i].c_str(), component.c_str(), 0) == 0;
            }
            if (reachable)
                return true;
        }
    }
    return !anyInclude;
}

bool CFileIntegrityKeyMatch::FeaturesRequireFileOpen(const Blocks& blocks)
{
    for (const Block& b : blocks)
        for (const Feature& f : b.features)
            if (strcasecmp(f.name.c_str(), "executable") == 0)
                return true;
    return false;
}

bool CFileIntegrityKeyMatch::FeatureMatches(const Feature& feature, const std::string& path, intptr_t context) const
{
    if (strcasecmp(feature.name.c_str(), "executable") != 0)
        return true;
    bool wanted = strcasecmp(feature.value.c_str(), "false") != 0;
    bool is = context >= 0 && m_IsExecutable && m_IsExecutable(path, static_cast<int>(context));
    return is == wanted;
}

}  // namespace GFAgent
