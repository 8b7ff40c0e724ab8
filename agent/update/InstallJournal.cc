#include "agent/update/InstallJournal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "qvacore/Files.h"

namespace GFAgent {

namespace {

constexpr const char* kMagic = "qva-install-journal 1";

// Paths come from a feed: any byte but NUL. Blanks, control bytes and '%' are written as %XX so that
// every field is one word of one line.
std::string Escape(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? "%" : out;  // a lone '%' stands for the empty text
}

bool Unescape(const std::string& text, std::string& out)
{
    out.clear();
    if (text == "%")
        return true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        unsigned value = 0;
        for (int k = 1; k <= 2; ++k) {
            const char h = text[i + k];
            value <<= 4;
            if (h >= '0' && h <= '9')
                value |= static_cast<unsigned>(h - '0');
            else if (h >= 'A' && h <= 'F')
                value |= static_cast<unsigned>(h - 'A' + 10);
            else
                return false;
        }
        if (value == 0)
            return false;
        out += static_cast<char>(value);
        i += 2;
    }
    return true;
}

}  // namespace

std::string CInstallJournal::Staged(const std::string& target)
{
    // Room is kept for the copy's temporary name, which goes on the staged name.
    return QvaCore::SideName(target, kStaged, strlen(kCopy));
}

std::string CInstallJournal::Aside(const std::string& target) { return QvaCore::SideName(target, kAside); }

std::string CInstallJournal::Copying(const std::string& target) { return QvaCore::SideName(Staged(target), kCopy); }

std::string CInstallJournal::Component() const { return "c" + std::to_string(cls) + "t" + std::to_string(type); }

std::string CInstallJournal::Serialize() const
{
    std::string t = std::string(kMagic) + "\n";
    t += "component " + std::to_string(cls) + " " + std::to_string(type) + "\n";
    t += "from " + Escape(from) + "\n";
    t += "to " + Escape(to) + "\n";
    t += "into " + Escape(install) + "\n";
    for (const std::string& a : aside)
        t += "aside " + Escape(a) + "\n";
    for (const std::string& m : made)
        t += "made " + Escape(m) + "\n";
    for (const SFile& f : files)
        t += std::string("file ") + (f.had ? "1 " : "0 ") + Escape(f.name) + "\n";
    for (const std::string& r : remove)
        t += "remove " + Escape(r) + "\n";
    t += "end\n";
    return t;
}

bool CInstallJournal::Parse(const std::string& text)
{
    *this = CInstallJournal{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic)
        return false;
    bool haveComponent = false, haveTo = false, haveInto = false;
    while (std::getline(in, line)) {
        if (line == "end")
            return haveComponent && haveTo && haveInto && !install.empty() && install.back() == '/';
        std::istringstream ls(line);
        std::string key, a, b, extra;
        ls >> key >> a;
        const bool hasB = static_cast<bool>(ls >> b);
        if (ls >> extra)
            return false;
        std::string value;
        if (key == "component" && hasB) {
            char* end = nullptr;
            errno = 0;
            const long c = strtol(a.c_str(), &end, 10);
            if (errno || *end)
                return false;
            const long t = strtol(b.c_str(), &end, 10);
            if (errno || *end || c < INT32_MIN || c > INT32_MAX || t < INT32_MIN || t > INT32_MAX)
                return false;
            cls = static_cast<int>(c);
            type = static_cast<int>(t);
            haveComponent = true;
        } else if (key == "file" && hasB && (a == "0" || a == "1") && Unescape(b, value) && !value.empty()) {
            files.push_back({value, a == "1"});
        } else if (hasB || !Unescape(a, value)) {
            return false;
        } else if (key == "from") {
            from = value;
        } else if (key == "to") {
            to = value;
            haveTo = true;
        } else if (key == "into") {
            install = value;
            haveInto = true;
        } else if (key == "made" && !value.empty()) {
            made.push_back(value);
        } else if (key == "remove" && !value.empty()) {
            remove.push_back(value);
        } else if (key == "aside" && !value.empty()) {
            aside.push_back(value);
        } else {
            return false;
        }
    }
    return false;  // no "end": not a whole journal
}

bool CInstallJournal::Write(const std::string& path) const
{
    return QvaCore::WriteFileAtomic(path, Serialize(), 0600) && QvaCore::SyncParentDirectory(path);
}

bool CInstallJournal::Read(const std::string& path, bool& present)
{
    std::string text;
    present = QvaCore::ReadFileToString(path, &text) || errno != ENOENT;
    return present && Parse(text);
}

bool CInstallJournal::Remove(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    QvaCore::SyncParentDirectory(path);
    return true;
}

}  // namespace GFAgent
