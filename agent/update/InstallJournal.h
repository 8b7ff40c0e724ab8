#pragma once
// The journal of one component install: which component goes from which version to which, into
// which folder, and the fate of every file. It is written whole (temp file, fsync, rename, fsync of
// the folder) before the install's first file is staged and removed once the install is whole, so an
// agent killed in between finds at its next start what to finish or undo.

#include <string>
#include <vector>

namespace GFAgent {

class CInstallJournal {
public:
    // Suffixes of a file beside its place while it is installed: the new copy and the old one set aside.
    static constexpr const char* kStaged = ".qvinstall";
    static constexpr const char* kAside = ".qvold";
    // Suffix of the temporary name a staged copy is written under before it takes its staged name.
    static constexpr const char* kCopy = ".qvcopy";

    // The names beside target: its staged copy, the old file set aside, and the staged copy while it is
    // written. Each is the name with its suffix, or, where that would be longer than one name may be,
    // the name cut short and keyed by a hash of the whole (a name of any length a file system takes
    // can be installed).
    static std::string Staged(const std::string& target);
    static std::string Aside(const std::string& target);
    static std::string Copying(const std::string& target);

    struct SFile {
        std::string name;  // relative to the install folder
        bool had = false;  // a file of that name was there before the install
    };

    int cls = 0;
    int type = 0;
    std::string from;     // the version installed before ("" when none was)
    std::string to;       // the version going in
    std::string install;  // the install folder, with a trailing '/'
    std::vector<SFile> files;          // the new version's files, in the order they are placed
    std::vector<std::string> made;     // folders the install creates, parents first
    std::vector<std::string> remove;   // the old version's entries the new one does not have, deepest first
    // The old version's entries in the way of the new one's of the other kind (its file where the new
    // version has a folder, or the reverse): set aside under their side name before anything is
    // placed, back on undo, gone on finish.
    std::vector<std::string> aside;

    std::string Serialize() const;
    bool Parse(const std::string& text);

    // Writes the journal to path atomically and durably; false with errno set.
    bool Write(const std::string& path) const;
    // Reads the journal at path: false when there is none or it does not parse (`present` tells which).
    bool Read(const std::string& path, bool& present);
    // Removes the journal at path (durably); true when it is gone.
    static bool Remove(const std::string& path);

    // Name of the component: "c<class>t<type>".
    std::string Component() const;
};

}  // namespace GFAgent
