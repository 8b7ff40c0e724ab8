// logrotate's configuration, read for one thing: the folder (olddir) each log's rotated files are
// put into. The collector looks for rotated files there as it does beside the log: a copy that
// copytruncate or renamecopy put in a folder of its own elsewhere is found even though no rename
// of the followed file ever led there.
//
// The syntax is logrotate's: global directives, then stanzas `path [path...] { directives }` whose
// paths are glob patterns (quoted with " or ', backslash escapes), comments on lines whose first
// non-blank character is '#', scripts from prerotate/postrotate/firstaction/lastaction/preremove to
// endscript (their lines are not directives), `include file_or_folder` read inline where it stands
// (a folder's regular files in alphabetic order, the taboo extensions and patterns left out), and
// `olddir dir [mode owner group]` / `noolddir`, which a global directive sets for the stanzas after
// it, and `extension ext`, kept at the end of the rotated names of a log whose name ends with it, set
// the same way. A directive's value may follow an optional '='.
//
// The files are read as logrotate reads them: one owned by another user than root (or the user
// running) or that a group or others may write is passed over. The parse is bounded (bytes per file
// and in all, files, include depth) and never fails: what cannot be understood is passed over.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lorix.h"

std::string lorix_logrotate_conf = "/etc/logrotate.conf";

namespace {

constexpr size_t kFileMax = 1 << 20;         // bytes read of one file
constexpr size_t kAllMax = 16 << 20;         // bytes read in all
constexpr int kFilesMax = 512;               // files read in all
constexpr int kDepthMax = 8;                 // includes within includes
constexpr size_t kPatternsMax = 4096;        // paths of one stanza
constexpr size_t kRulesMax = 4096;           // stanzas in all
constexpr size_t kDirEntriesMax = 4096;      // entries of one included folder

struct word {
    std::string text;
    bool quoted;
};

// Splits a line into words: blanks separate, quotes and backslashes as a shell takes them, and an
// unquoted { or } stands alone.
std::vector<word> split_words(const std::string& line) {
    std::vector<word> out;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && isspace(static_cast<unsigned char>(line[i]))) i++;
        if (i >= n) break;
        if (line[i] == '{' || line[i] == '}') {
            out.push_back({std::string(1, line[i]), false});
            i++;
            continue;
        }
        word w{"", false};
        while (i < n && !isspace(static_cast<unsigned char>(line[i])) && line[i] != '{' && line[i] != '}') {
            char c = line[i];
            if (c == '\'') {
                w.quoted = true;
                size_t end = line.find('\'', i + 1);
                if (end == std::string::npos) end = n;
                w.text.append(line, i + 1, end - i - 1);
                i = end + 1;
            } else if (c == '"') {
                w.quoted = true;
                for (i++; i < n && line[i] != '"'; i++) {
                    if (line[i] == '\\' && i + 1 < n && strchr("\"\\$`", line[i + 1])) i++;
                    w.text += line[i];
                }
                i++;
            } else if (c == '\\' && i + 1 < n) {
                w.text += line[i + 1];
                i += 2;
            } else {
                w.text += c;
                i++;
            }
        }
        out.push_back(w);
    }
    return out;
}

bool is_script(const std::string& k) {
    return k == "prerotate" || k == "postrotate" || k == "firstaction" || k == "lastaction" || k == "preremove";
}

bool has_suffix(const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// The parts of a list of extensions or patterns: commas and blanks separate.
std::vector<std::string> list_of(const std::vector<word>& ws, size_t from) {
    std::vector<std::string> out;
    for (size_t k = from; k < ws.size(); k++) {
        std::string cur;
        for (char c : ws[k].text + ",") {
            if (c == ',') {
                if (!cur.empty()) out.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
    }
    return out;
}

// The file at path, opened for reading as logrotate would read it: a regular file owned by root (or
// the user running) that neither its group nor others may write. A link is followed only where root alone can
// have placed it (as for the folders on the way); -1 otherwise.
int open_conf(const std::string& path, int links, struct stat* st) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    int dfd = lorix_open_folder(dir);
    if (dfd < 0) return -1;
    int fd = openat(dfd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, st) == 0 && S_ISLNK(st->st_mode)) {
        char target[4096];
        ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
        bool ok = n > 0 && links < 40 && lorix_trusted_link(dfd, fd);
        close(fd);
        close(dfd);
        if (!ok) return -1;
        target[n] = 0;
        std::string next = target[0] == '/' ? std::string(target) : dir + "/" + target;
        return open_conf(next, links + 1, st);
    }
    int rd = -1;
    if (fd >= 0 && fstat(fd, st) == 0 && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)))
        rd = openat(dfd, base.c_str(),
                    (S_ISDIR(st->st_mode) ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat again{};
    if (rd >= 0 && (fstat(rd, &again) != 0 || again.st_ino != st->st_ino || again.st_dev != st->st_dev)) {
        close(rd);
        rd = -1;
    }
    if (fd >= 0) close(fd);
    close(dfd);
    bool foreign = st->st_uid != 0 && st->st_uid != geteuid();
    if (rd >= 0 && S_ISREG(st->st_mode) && (foreign || (st->st_mode & (S_IWGRP | S_IWOTH)))) {
        close(rd);
        rd = -1;
    }
    return rd;
}

struct parser {
    std::vector<lorix_rotation_rule>* rules;
    int files = 0;
    size_t bytes = 0;
    std::string olddir;     // the global default
    std::string extension;  // the global default
    std::vector<std::string> taboo_ext{",v", ".cfsaved", ".disabled", ".dpkg-bak", ".dpkg-del", ".dpkg-dist",
                                       ".dpkg-new", ".dpkg-old", ".rpmnew", ".rpmorig", ".rpmsave", ".swp",
                                       ".ucf-dist", ".ucf-new", ".ucf-old", "~"};
    std::vector<std::string> taboo_pat{".rhn-cfg-tmp-*"};

    bool taboo(const std::string& name) const {
        for (const std::string& e : taboo_ext)
            if (has_suffix(name, e)) return true;
        for (const std::string& p : taboo_pat)
            if (fnmatch(("*" + p).c_str(), name.c_str(), 0) == 0) return true;
        return false;
    }

    void read_path(const std::string& path, int depth) {
        if (depth > kDepthMax || files >= kFilesMax || bytes >= kAllMax) return;
        struct stat st{};
        int fd = open_conf(path, 0, &st);
        if (fd < 0) return;
        if (S_ISDIR(st.st_mode)) {
            DIR* d = fdopendir(fd);
            if (!d) {
                close(fd);
                return;
            }
            std::vector<std::string> names;
            while (struct dirent* de = readdir(d)) {
                if (names.size() >= kDirEntriesMax) break;
                if (de->d_name[0] == '.' || taboo(de->d_name)) continue;
                names.push_back(de->d_name);
            }
            closedir(d);
            std::sort(names.begin(), names.end());
            std::string dir = path;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            // (A folder in the folder is opened and passed over: only its regular files are read.)
            for (const std::string& name : names) {
                std::string p = (dir == "/" ? "" : dir) + "/" + name;
                struct stat fst{};
                int ffd = open_conf(p, 0, &fst);
                if (ffd < 0) continue;
                if (S_ISREG(fst.st_mode)) read_file(ffd, depth);
                close(ffd);
            }
            return;
        }
        read_file(fd, depth);
        close(fd);
    }

    void read_file(int fd, int depth) {
        if (files >= kFilesMax || bytes >= kAllMax) return;
        files++;
        std::string text;
        char buf[65536];
        size_t cap = std::min(kFileMax, kAllMax - bytes);
        while (text.size() < cap) {
            ssize_t r = read(fd, buf, std::min(sizeof buf, cap - text.size()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            text.append(buf, static_cast<size_t>(r));
        }
        bytes += text.size();
        parse(text, depth);
    }

    // One file: the stanza being read ends with it.
    void parse(const std::string& text, int depth) {
        bool in_stanza = false, in_script = false, naming = false;
        lorix_rotation_rule cur;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            size_t first = line.find_first_not_of(" \t\r\f\v");
            if (first == std::string::npos || line[first] == '#') continue;
            std::vector<word> ws = split_words(line);
            if (ws.empty()) continue;
            if (in_script) {
                if (!ws[0].quoted && ws[0].text == "endscript") in_script = false;
                continue;
            }
            for (size_t k = 0; k < ws.size();) {
                const word& w = ws[k];
                if (naming) {
                    // The paths of a stanza run up to its '{', over lines if need be.
                    if (!w.quoted && w.text == "{") {
                        naming = false;
                        in_stanza = true;
                        cur.olddir = olddir;
                        cur.extension = extension;
                    } else if (!w.quoted && w.text == "}") {
                        naming = false;
                        cur.patterns.clear();
                    } else if (cur.patterns.size() < kPatternsMax) {
                        cur.patterns.push_back(w.text);
                    }
                    k++;
                    continue;
                }
                if (!w.quoted && w.text == "}") {
                    if (in_stanza && rules->size() < kRulesMax) rules->push_back(cur);
                    in_stanza = false;
                    cur = lorix_rotation_rule{};
                    k++;
                    continue;
                }
                if (!in_stanza && (w.quoted || w.text[0] == '/' || w.text[0] == '~')) {
                    naming = true;
                    cur = lorix_rotation_rule{};
                    continue;
                }
                if (!isalpha(static_cast<unsigned char>(w.text[0]))) {
                    k++;  // neither a directive nor a path: passed over
                    continue;
                }
                // A directive: its words up to the line's end or a '}'.
                size_t stop = k + 1;
                while (stop < ws.size() && (ws[stop].quoted || ws[stop].text != "}")) stop++;
                std::vector<word> d(ws.begin() + static_cast<long>(k), ws.begin() + static_cast<long>(stop));
                k = stop;
                std::string key = d[0].text;
                if (size_t eq = key.find('='); eq != std::string::npos) {
                    d.insert(d.begin() + 1, word{key.substr(eq + 1), d[0].quoted});
                    key.resize(eq);
                }
                for (size_t v = 1; v < d.size(); v++)
                    if (!d[v].quoted && !d[v].text.empty() && d[v].text[0] == '=') d[v].text.erase(0, 1);
                auto blank = [](const word& x) { return x.text.empty() && !x.quoted; };
                d.erase(std::remove_if(d.begin() + 1, d.end(), blank), d.end());
                std::string value = d.size() > 1 ? d[1].text : "";
                if (is_script(key)) {
                    in_script = true;
                    break;
                }
                std::string& target = in_stanza ? cur.olddir : olddir;
                if (key == "olddir" && !value.empty()) target = value;
                else if (key == "noolddir") target.clear();
                else if (key == "extension") (in_stanza ? cur.extension : extension) = value;
                else if (key == "include" && !in_stanza && !value.empty()) read_path(value, depth + 1);
                else if ((key == "tabooext" || key == "taboopat") && !in_stanza) {
                    bool add = value == "+";
                    std::vector<std::string> list = list_of(d, add ? 2 : 1);
                    std::vector<std::string>& into = key == "tabooext" ? taboo_ext : taboo_pat;
                    if (!add) into.clear();
                    for (const std::string& e : list)
                        if (into.size() < 256) into.push_back(e);
                }
            }
        }
        // A stanza whose '}' never came is taken as it stands (a folder more to look in loses nothing).
        if (in_stanza && rules->size() < kRulesMax) rules->push_back(cur);
    }
};

// path with "//" and "/./" taken out.
std::string tidy(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/' && !out.empty() && out.back() == '/') {
            i++;
        } else if (path.compare(i, 2, "./") == 0 && (out.empty() || out.back() == '/')) {
            i += 2;
        } else {
            out += path[i++];
        }
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out.size() > 2 && out.compare(out.size() - 2, 2, "/.") == 0) out.resize(out.size() - 2);
    return out;
}

std::string real_dir(const std::string& dir) {
    char buf[PATH_MAX];
    return realpath(dir.empty() ? "/" : dir.c_str(), buf) ? std::string(buf) : std::string();
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the glob pattern names path, as glob(3) would find it: wildcards within one part, a
// leading dot named, the folders before the first wildcard taken as they are on disk (a link
// there leads where it leads).
bool names(const std::string& pattern, const std::vector<std::string>& paths) {
    std::string p = pattern;
    if (p.compare(0, 2, "~/") == 0) {
        const struct passwd* pw = getpwuid(geteuid());
        if (!pw || !pw->pw_dir) return false;
        p = std::string(pw->pw_dir) + p.substr(1);
    }
    p = tidy(p);
    std::vector<std::string> forms{p};
    size_t wild = p.find_first_of("*?[");
    size_t slash = p.rfind('/', wild == std::string::npos ? std::string::npos : wild);
    if (slash != std::string::npos && slash > 0) {
        std::string real = real_dir(p.substr(0, slash));
        if (!real.empty()) forms.push_back((real == "/" ? "" : real) + p.substr(slash));
    }
    for (const std::string& f : forms)
        for (const std::string& path : paths)
            if (fnmatch(f.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
    return false;
}

}  // namespace

std::vector<lorix_rotation_rule> lorix_read_logrotate(const std::string& conf) {
    std::vector<lorix_rotation_rule> rules;
    if (conf.empty()) return rules;
    parser p;
    p.rules = &rules;
    p.read_path(conf, 0);
    return rules;
}

namespace {

// The first stanza that names log, the one logrotate rotates it by; null for none.
const lorix_rotation_rule* rule_for(const std::vector<lorix_rotation_rule>& rules, const std::string& path) {
    std::string dir = dir_of(path);
    std::vector<std::string> paths{path};
    std::string real = real_dir(dir);
    std::string base = path.substr(path.rfind('/') + 1);
    if (!real.empty() && real != dir) paths.push_back((real == "/" ? "" : real) + "/" + base);
    for (const lorix_rotation_rule& r : rules)
        for (const std::string& pattern : r.patterns)
            if (names(pattern, paths)) return &r;
    return nullptr;
}

}  // namespace

std::string lorix_olddir_for(const std::vector<lorix_rotation_rule>& rules, const std::string& log) {
    std::string path = tidy(log);
    const lorix_rotation_rule* r = rule_for(rules, path);
    if (!r || r->olddir.empty()) return "";
    return r->olddir[0] == '/' ? tidy(r->olddir) : tidy(dir_of(path) + "/" + r->olddir);
}

std::string lorix_extension_for(const std::vector<lorix_rotation_rule>& rules, const std::string& log) {
    std::string path = tidy(log);
    const lorix_rotation_rule* r = rule_for(rules, path);
    if (!r || r->extension.empty()) return "";
    std::string base = path.substr(path.rfind('/') + 1);
    return base.size() > r->extension.size() && has_suffix(base, r->extension) ? r->extension : "";
}
