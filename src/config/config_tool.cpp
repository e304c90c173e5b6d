// vornactl's "dump" and "convert": read a store file without taking it over (saves
// rename whole files into place, so an unlocked read sees a complete file), and write a
// converted store the same crash-safe way the store saves.
#include "config/config_tool.h"

#include <string>

#include "config/config_profile.h"
#include "config/config_text_format.h"
#include "config/config_tree.h"
#include "platform/config_file_io.h"
#include "platform/conversions.h"
#include "platform/files.h"

namespace vorna {

namespace {

enum class StoreForm { Unknown, Text, Profile };

// Only the part after the last dot of the base name counts, in any case. So "lists.tni" is text,
// while "a.ini.bak" and a name without a dot are unknown.
StoreForm FormOf(std::string_view name) {
    std::string_view base = BaseName(name);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return StoreForm::Unknown;
    std::string_view extension = base.substr(dot + 1);
    if (EqualsNoCase(extension, "INI")) return StoreForm::Profile;
    if (EqualsNoCase(extension, "TNI")) return StoreForm::Text;
    return StoreForm::Unknown;
}

// Prints the reason and returns false; callers turn this into exit code 2.
bool KnownForm(std::string_view name, StoreForm& form, std::ostream& err) {
    form = FormOf(name);
    if (form != StoreForm::Unknown) return true;
    err << "vornactl: " << name
        << ": not a configuration file name (expected the extension .INI or .TNI)\n";
    return false;
}

bool LoadStore(std::string_view name, StoreForm form, ConfigTree& tree, std::ostream& err) {
    std::string content;
    std::string reason;
    if (!ReadStoreFile(name, content, reason)) {
        // A failed read with no reason is reported as a missing file. A failed read with a reason
        // means the file exists but could not be read.
        if (reason.empty()) {
            err << "vornactl: " << name << ": no such file\n";
        } else {
            err << "vornactl: " << name << ": cannot be read: " << reason << "\n";
        }
        return false;
    }
    // KnownForm has already refused Unknown, so every form other than Text is parsed as a profile.
    bool loaded = form == StoreForm::Text ? LoadTextFile(content, tree, reason)
                                          : ParseProfile(content, tree, reason);
    if (!loaded) {
        err << "vornactl: " << name << ": damaged configuration file: " << reason << "\n";
        return false;
    }
    return true;
}

}  // namespace

int RunConfigDump(std::string_view file, std::ostream& out, std::ostream& err) {
    StoreForm form;
    if (!KnownForm(file, form, err)) return 2;
    ConfigTree tree;
    if (!LoadStore(file, form, tree, err)) return 1;
    out << RenderTextFile(tree);
    out.flush();
    // The stream is checked after the flush, so a dump that could not be written returns 1 rather
    // than 0.
    if (!out) {
        err << "vornactl: cannot write the dump\n";
        return 1;
    }
    return 0;
}

int RunConfigConvert(std::string_view source, std::string_view target, std::ostream& err) {
    StoreForm sourceForm;
    StoreForm targetForm;
    // Both names are checked before anything is read, so a bad target extension gives 2 without
    // touching either file.
    if (!KnownForm(source, sourceForm, err) || !KnownForm(target, targetForm, err)) return 2;
    ConfigTree tree;
    if (!LoadStore(source, sourceForm, tree, err)) return 1;

    // Hold the target's writer lock while it is replaced, so a running daemon's open
    // store is not overwritten under it.
    OpenedStoreFile held;
    std::string reason;
    std::string path;
    // held stays in scope until the function returns, so the lock covers rendering and
    // replacement. An opened target supplies its own path; a missing one takes PosixPath of the
    // name.
    switch (OpenStoreFileLocked(target, false, held, reason)) {
        case StoreOpenResult::Opened:
            path = held.path;
            break;
        case StoreOpenResult::Missing:
            path = PosixPath(target);
            break;
        case StoreOpenResult::InUse:
            err << "vornactl: " << target << ": held for writing by another process; not written\n";
            return 1;
        case StoreOpenResult::Failed:
            err << "vornactl: " << target << ": cannot be opened: " << reason << "\n";
            return 1;
    }

    std::string content;
    if (targetForm == StoreForm::Text) {
        std::string format;
        // The format file is looked up beside the target. If it is missing or unreadable, the tree
        // keeps the presentations it was loaded with.
        if (ReadStoreFile(FormatFileName(path), format, reason)) ApplyFormatFile(format, tree);
        content = RenderTextFile(tree);
    } else if (!RenderProfile(tree, content, reason)) {
        err << "vornactl: " << target << ": not written: " << reason << "\n";
        return 1;
    }
    // Both target forms are written through ReplaceStoreFile.
    if (!ReplaceStoreFile(path, content, reason)) {
        err << "vornactl: " << target << ": not written: " << reason << "\n";
        return 1;
    }
    return 0;
}

}  // namespace vorna
