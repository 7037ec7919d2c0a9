#pragma once
// OpenVPN profiles read the way openvpn 2.6 reads its configuration file, so
// that whoever judges a profile judges what openvpn will obey: its tokeniser
// (quotes, backslashes, a comment only at a field's start), one leading "--"
// taken off an option name, the byte-order mark skipped only at the start of
// the file, a single field "<tag>" opening an inline block (also when written
// "--<tag>" or quoted), inline blocks read in pieces of 255 bytes that end at
// any piece starting with the closing tag, and the lines of a <connection>
// block read as directives. Lines openvpn would refuse, and lines whose
// reading could differ between openvpn and this reader, are read errors.
//
// The writer turns what was read back into text that openvpn reads exactly
// so: the helper writes the profile openvpn runs from this reading, never
// from the text it was given. Everything here is a pure function over bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace lumaris::ovpn {

// The largest profile the helper runs: the UTF-8 text it is handed, after
// the engine has added its settings. The app's import check keeps room for
// those settings below it.
constexpr qsizetype kMaxProfileBytes = 262144;

// openvpn refuses a line outside inline blocks that does not fit, with its
// "\n", into 255 bytes.
constexpr qsizetype kMaxLine = 254;
// Inside <connection> openvpn cuts a line after 255 bytes and loses what
// follows them; such lines are read errors.
constexpr qsizetype kMaxConnectionLine = 255;
// openvpn reads the lines of an inline block in pieces of at most this many
// bytes ("\n" included); any piece can end the block.
constexpr qsizetype kBlockPiece = 255;
// openvpn reads at most this many fields of a line and ignores the rest.
constexpr int kMaxFields = 16;

// One line's fields as openvpn's tokeniser reads them (for a profile's lines
// and for management commands alike). `error` is set (and `fields` empty)
// for a line openvpn refuses: an unclosed quote, a backslash before anything
// but a backslash, a double quote or white space, and a backslash at the end
// of the line.
struct Fields {
    QList<QByteArray> fields;
    QString error;
};
Fields splitFields(QByteArrayView line);
// A profile's line: splitFields, and a no-break space or a byte-order mark in
// a field refused too. openvpn reads them as part of a word, where a reader
// of the profile sees a space or nothing.
Fields readFields(QByteArrayView line);

// A directive: a line's fields, the first without the "--" that openvpn
// takes off.
struct Directive {
    int line = 0; // 1-based line of the text read
    QList<QByteArray> fields;

    // The option openvpn applies, for judging: the first field in lower
    // case, or for "setenv opt <option> ..." (which openvpn applies as
    // <option> when it knows it) the option behind it, without a leading
    // "--".
    QByteArray option() const;
    // The same name as written. openvpn compares names exactly: only a name
    // spelt like its option (and "setenv opt" spelt so) is that option.
    QByteArray spelledOption() const;
    bool spelledExactly() const;
    // Written "setenv opt <option>": openvpn ignores the option when it does
    // not know it.
    bool optional() const;
    // The fields after the option (for "setenv opt", after <option>).
    QList<QByteArray> arguments() const;
};

struct Block {
    int line = 0;        // line of the opening tag
    QByteArray tag;      // lower case
    QByteArray content;  // the lines between the tags, each with its "\n"
    // <connection> only: its lines read as directives.
    QList<Directive> directives;
};

struct Entry {
    enum class Kind { directive, block };
    Kind kind = Kind::directive;
    Directive directive;
    Block block;
};

struct ReadProfile {
    enum class Failure {
        none,
        badLine,        // a line openvpn refuses (quoting, length)
        unclosedBlock,  // the text ends inside an inline block
        strayClosingTag, // a piece of a block starts with "</" but is not the closing line
        nestedBlock,    // an inline block inside <connection>
    };
    QList<Entry> entries; // directives and blocks in order; comments and blank lines are not kept
    Failure failure = Failure::none;
    QString error;        // the failure's text
    QByteArray failedTag; // unclosedBlock, strayClosingTag, nestedBlock: the tag concerned
    int failedLine = 0;   // the line concerned (unclosedBlock: the block's opening line)

    bool ok() const { return failure == Failure::none; }
};

// Reads a profile (UTF-8 bytes; NUL bytes, which openvpn takes as the end of
// a line, must be refused before).
ReadProfile readProfile(QByteArrayView text);

// A field as openvpn reads it back: bare when it is plain printable ASCII,
// else in double quotes with backslash and double quote escaped. Fields that
// could end a block or open a comment ("<", ">", "#" or ";" first) are
// quoted too.
QByteArray writeField(QByteArrayView field);
// A directive's line (without "\n"): the fields written one by one; a first
// field that starts with "--" gets the "--" back that openvpn will take off.
QByteArray writeDirective(const QList<QByteArray> &fields);
// An inline block with its tags and content ("\n" after the closing tag).
QByteArray writeBlock(QByteArrayView tag, QByteArrayView content);
// Entries as a profile: one line per directive, blocks with their content,
// a <connection> block from its directives. No byte-order mark, no comments,
// every line ends with "\n". Reading the result gives the same entries.
QByteArray writeProfile(const QList<Entry> &entries);

// Why `written` (writeProfile of `entries`) does not read back as those
// entries (equal fields, tags and block contents; <connection> by its
// directives), or none when openvpn reads it exactly so. A field that
// quoting made too long for a line is such a case.
std::optional<QString> readBackProblem(const QList<Entry> &entries, const QByteArray &written);

} // namespace lumaris::ovpn
