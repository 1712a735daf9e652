#pragma once
// Vok::Options: the process's switch list.
//
// Options are gathered from environment variables, options files next to
// the program and in the working folder, and the command line, in a fixed
// order (Init), and are looked up by name without regard to ASCII case.
// Later sources override earlier ones, except that a switch written with a
// "+" prefix appends to a value that is already there.
//
// The records form a doubly linked list in order of first appearance; names
// are stored lower-cased.
//
// Options are filled at start-up and may then be read from several threads;
// GetNext and SetSeparators move a per-option cursor and belong to one thread.
#include "vokbase/VokString.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Vok {

class Options {
public:
    struct Record {
        Record *next = nullptr;
        Record *prev = nullptr;
        String name;       // lower-cased
        String value;      // empty for a switch given without value
        String separators; // characters that split the value for GetNext
        // Position in the value where the next GetNext starts; -1 while no
        // cursor is set. Replacing the value clears the cursor, so that it
        // never points past the new text.
        int cursor = -1;
    };

    Options() = default;
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    // Frees every record.
    ~Options();

    // Loads the options of the program, in this order, each parsed with
    // ProcessRaw; N is name (null counts as ""), M the program's module name
    // (the file name of /proc/self/exe without folder and extension, a final
    // "_7s" removed), and only one of N + "Options" and M + "Options" is used
    // when the two are equal without regard to case:
    //  1. the environment variables "Options", N + "Options", M + "Options"
    //     (N + "Options" is skipped when it is "Options" itself, so that the
    //     variable is not read twice);
    //  2. the files <program folder>/N + "Options.txt" and
    //     <program folder>/M + "Options.txt", then, when the working folder
    //     is another folder than the program's, <working folder>/N +
    //     "Options.txt" and <working folder>/M + "Options.txt". A file that
    //     cannot be read is skipped without a message; a name that is there
    //     but is no regular file (a folder, a FIFO) is skipped without being
    //     opened and noted in NotRegularFiles. A file that starts
    //     with the UTF-16 unit 0xFEFF (bytes FF FE) is UTF-16 and converted
    //     to UTF-8 (the 0xFEFF unit itself dropped); any other file is taken
    //     as it is. The text ends at its first NUL;
    //  3. raw, the command-line text (null counts as "").
    // The program folder and the working folder count as one folder when
    // they are the same folder on disk (same device and inode).
    void Init(const char *name, const char *raw);

    // Parses a switch line into the list, item after item:
    //  1. blanks (isspace) are skipped;
    //  2. a leading "+", "-" or "/" is the item's prefix;
    //  3. the name runs up to a blank, "+", "-", "=" or the end;
    //  4. a "+" or "-" right after the name is the value ("LogFlush-" gives
    //     the value "-"); otherwise blanks are skipped and
    //  5. an "=" starts the value: blanks after it are skipped; a value that
    //     starts with a quote (' or ") runs to the next quote of either kind
    //     (or the end) and the quotes are dropped; an unquoted value ends
    //     before a run of blanks followed by "+", "-" or "/", or at the end of
    //     the text, its trailing blanks removed;
    //  6. an item with an empty name records nothing. Otherwise the option is
    //     found or created at the end of the list; with the prefix "+" and a
    //     non-empty stored value, "," and the new value are appended, else the
    //     stored value is replaced (the new one may be empty).
    // Null text does nothing.
    void ProcessRaw(const char *text);

    // True when the option is present.
    bool Get(const char *name) const;
    // When present: value receives the option's value, true. Otherwise
    // false and value is left as it was.
    bool Get(const char *name, String &value) const;
    // When present: value = the value read as a decimal number (atoi rules:
    // leading blanks and a sign, digits up to the first other character; 0
    // for an empty or non-numeric value; out-of-range numbers are clamped to
    // the int range), true. Otherwise value = def, false.
    bool Get(const char *name, int &value, int def) const;
    // When absent: value = def, false. When present (result true): an empty
    // value gives !def; a value beginning with "-" or equal to "false" or
    // "off" gives false; else a value beginning with "+" or equal to "true"
    // or "on" gives true; any other value gives !def. Words ignore case.
    bool GetBool(const char *name, bool def, bool &value) const;

    // Sets the option's separators and puts its cursor at the start of its
    // value. Nothing when the option is absent.
    void SetSeparators(const char *name, const char *separators);
    // The next item of a list value: from the cursor up to the first
    // separator character (or the end), its trailing blanks removed; the
    // cursor then skips blanks and separator characters. False (value left
    // as it was) when the option is absent, has no cursor, or the item would
    // be empty.
    bool GetNext(const char *name, String &value);
    // The next item read as a number (as Get with a number).
    bool GetNext(const char *name, int &value);

    // Parses an options file with ProcessRaw (UTF-16 with a byte-order
    // mark converted, the text cut at its first NUL); a file that cannot be
    // read is skipped without a message.
    void LoadFile(const std::string &path);

    // The records in order of first appearance.
    const Record *First() const { return first_; }
    int Count() const;

    // The options files that Init found but skipped because they are no
    // regular files, in the order met (full paths).
    const std::vector<std::string> &NotRegularFiles() const { return notRegular_; }

    // The module name that Init uses, from a module path: the file name
    // without folder (either separator) and extension, a final "_7s" (exact
    // case) removed.
    static std::string ModuleName(const char *modulePath);

private:
    Record *Find(const char *name) const;
    Record *FindOrAdd(const char *name, size_t length);

    Record *first_ = nullptr;
    Record *last_ = nullptr;
    // The records by lower-cased name, so that a long options file does not
    // make every lookup walk the whole list.
    std::unordered_map<std::string, Record *> index_;
    std::vector<std::string> notRegular_;
};

} // namespace Vok
