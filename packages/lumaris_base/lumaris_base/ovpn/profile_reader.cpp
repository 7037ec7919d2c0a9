#include "profile_reader.h"

#include <algorithm>
#include <optional>

namespace lumaris::ovpn {

namespace {

constexpr QByteArrayView kByteOrderMark = "\xEF\xBB\xBF";
constexpr QByteArrayView kNoBreakSpace = "\xC2\xA0";
constexpr QByteArrayView kConnection = "connection";

// White space as openvpn's reader sees it (C isspace in the C locale: ASCII
// only, so a non-breaking space is part of a field).
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

QByteArrayView trimmed(QByteArrayView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

// openvpn takes one "--" off an option name of three or more bytes.
QByteArray withoutDashes(const QByteArray &name)
{
    return name.size() >= 3 && name.startsWith("--") ? name.sliced(2) : name;
}

// The tag of a line that opens an inline block: a single field "<tag>".
std::optional<QByteArray> openingTag(const QList<QByteArray> &fields)
{
    if (fields.size() != 1)
        return std::nullopt;
    const QByteArray &f = fields[0];
    if (f.size() < 2 || !f.startsWith('<') || !f.endsWith('>'))
        return std::nullopt;
    return f.sliced(1, f.size() - 2).toLower();
}

enum class BlockLine { content, closing, stray };

// How openvpn would read one line inside a block: it reads the line in pieces
// of kBlockPiece bytes and ends the block at a piece that starts, after white
// space, with the closing tag. Only a line that is the closing tag and
// nothing else may end the block here; a piece that starts with "</" anywhere
// else would make openvpn and this reader disagree on where the block ends.
BlockLine blockLine(QByteArrayView line, QByteArrayView tag)
{
    const qsizetype total = line.size() + 1; // with its "\n"
    for (qsizetype at = 0; at < total; at += kBlockPiece) {
        const qsizetype end = std::min(at + kBlockPiece, line.size());
        qsizetype p = at;
        while (p < end && isSpace(line[p]))
            ++p;
        if (p < line.size() && line.sliced(p).startsWith("</")) {
            const QByteArray closing = "</" + tag.toByteArray() + '>';
            if (at == 0 && trimmed(line).compare(closing, Qt::CaseInsensitive) == 0)
                return BlockLine::closing;
            return BlockLine::stray;
        }
    }
    return BlockLine::content;
}

QList<QByteArrayView> physicalLines(QByteArrayView text)
{
    QList<QByteArrayView> lines;
    qsizetype from = 0;
    while (from < text.size()) {
        const qsizetype nl = text.indexOf('\n', from);
        const qsizetype end = nl < 0 ? text.size() : nl;
        lines.append(text.sliced(from, end - from));
        from = end + 1;
    }
    return lines;
}

} // namespace

Fields splitFields(QByteArrayView line)
{
    enum class State { initial, unquoted, quoted, singleQuoted };
    Fields out;
    const auto fail = [&out](const QString &error) {
        out.fields.clear();
        out.error = error;
        return out;
    };
    QByteArray field;
    State state = State::initial;
    bool backslash = false;
    // The end of the line reads as openvpn's terminating NUL: white space.
    for (qsizetype i = 0; i <= line.size(); ++i) {
        const bool atEnd = i == line.size();
        const char in = atEnd ? '\0' : line[i];
        const bool space = atEnd || isSpace(in);
        if (atEnd && backslash)
            return fail(QStringLiteral("backslash at the end of the line"));
        if (!backslash && in == '\\' && state != State::singleQuoted) {
            backslash = true;
            continue;
        }
        char outChar = 0;
        bool done = false;
        if (state == State::initial && (in == ';' || in == '#'))
            break; // a comment: the rest of the line is not read
        switch (state) {
        case State::initial:
            if (!space) {
                if (!backslash && in == '"')
                    state = State::quoted;
                else if (!backslash && in == '\'')
                    state = State::singleQuoted;
                else {
                    outChar = in;
                    state = State::unquoted;
                }
            }
            break;
        case State::unquoted:
            if (!backslash && space)
                done = true;
            else
                outChar = in;
            break;
        case State::quoted:
            if (!backslash && in == '"')
                done = true;
            else
                outChar = in;
            break;
        case State::singleQuoted:
            if (in == '\'')
                done = true;
            else
                outChar = in;
            break;
        }
        if (done) {
            out.fields.append(field);
            field.clear();
            state = State::initial;
        }
        if (backslash && outChar && !(outChar == '\\' || outChar == '"' || isSpace(outChar)))
            return fail(QStringLiteral("backslash before '%1' (only \\\\, \\\" and \\ before a blank are allowed)")
                            .arg(QString::fromLatin1(&outChar, 1)));
        backslash = false;
        if (outChar)
            field.append(outChar);
        if (out.fields.size() >= kMaxFields)
            break; // openvpn reads no more of the line
    }
    if (state == State::quoted)
        return fail(QStringLiteral("no closing quotation (\")"));
    if (state == State::singleQuoted)
        return fail(QStringLiteral("no closing single quotation (')"));
    return out;
}

Fields readFields(QByteArrayView line)
{
    Fields out = splitFields(line);
    const auto fail = [&out](const QString &error) {
        out.fields.clear();
        out.error = error;
        return out;
    };
    for (const QByteArray &f : std::as_const(out.fields)) {
        if (f.contains(kNoBreakSpace))
            return fail(QStringLiteral("a no-break space, which openvpn reads as part of a word"));
        if (f.contains(kByteOrderMark))
            return fail(QStringLiteral("a byte-order mark after the start of the text"));
    }
    return out;
}

namespace {

struct Applied {
    qsizetype at = 0; // where the applied option sits among the fields
    QByteArray name;  // as written, without the dashes openvpn takes off
    bool exact = true; // every "setenv opt" before it spelt as openvpn spells it
};

// The option a directive applies. "setenv opt" may wrap "setenv opt" again;
// whatever is inside counts. Wrappers in other cases count too, for judging
// what to deny; openvpn itself would not know them.
Applied appliedOption(const QList<QByteArray> &fields)
{
    Applied a;
    a.name = fields.value(0);
    while (a.name.toLower() == "setenv" && fields.size() >= a.at + 3 && fields[a.at + 1].toLower() == "opt") {
        a.exact = a.exact && a.name == "setenv" && fields[a.at + 1] == "opt";
        a.at += 2;
        a.name = withoutDashes(fields[a.at]);
    }
    return a;
}

} // namespace

QByteArray Directive::option() const { return appliedOption(fields).name.toLower(); }

QByteArray Directive::spelledOption() const { return appliedOption(fields).name; }

bool Directive::spelledExactly() const { return appliedOption(fields).exact; }

bool Directive::optional() const { return appliedOption(fields).at > 0; }

QList<QByteArray> Directive::arguments() const { return fields.mid(appliedOption(fields).at + 1); }

ReadProfile readProfile(QByteArrayView text)
{
    ReadProfile r;
    int at = 0; // the line being read, for the failure
    const auto fail = [&r, &at](ReadProfile::Failure failure, const QString &error, const QByteArray &tag = {}) {
        r.entries.clear();
        r.failure = failure;
        r.error = error;
        r.failedTag = tag;
        r.failedLine = at;
        return r;
    };
    const QList<QByteArrayView> lines = physicalLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int number = int(i + 1);
        at = number;
        QByteArrayView line = lines[i];
        if (line.size() > kMaxLine)
            return fail(ReadProfile::Failure::badLine,
                        QStringLiteral("line %1 is longer than %2 bytes").arg(number).arg(kMaxLine));
        // openvpn skips a byte-order mark at the start of the file only.
        if (i == 0 && line.startsWith(kByteOrderMark))
            line = line.sliced(kByteOrderMark.size());
        Fields f = readFields(line);
        if (!f.error.isEmpty())
            return fail(ReadProfile::Failure::badLine, QStringLiteral("line %1: %2").arg(number).arg(f.error));
        if (f.fields.isEmpty())
            continue;
        f.fields[0] = withoutDashes(f.fields[0]);
        const auto tag = openingTag(f.fields);
        if (!tag) {
            Entry e;
            e.directive = Directive{number, f.fields};
            r.entries.append(e);
            continue;
        }

        Block b;
        b.line = number;
        b.tag = *tag;
        const bool connection = b.tag == kConnection;
        bool closed = false;
        for (++i; i < lines.size() && !closed; ++i) {
            at = int(i + 1);
            const QByteArrayView content = lines[i];
            switch (blockLine(content, b.tag)) {
            case BlockLine::closing:
                closed = true;
                continue;
            case BlockLine::stray:
                return fail(ReadProfile::Failure::strayClosingTag,
                            QStringLiteral("inline block <%1> holds a stray closing tag line").arg(QString::fromUtf8(b.tag)),
                            b.tag);
            case BlockLine::content:
                break;
            }
            b.content += content.toByteArray() + '\n';
            if (!connection)
                continue;
            // openvpn reads the lines of <connection> again, as directives.
            const int innerNumber = int(i + 1);
            if (content.size() > kMaxConnectionLine)
                return fail(ReadProfile::Failure::badLine,
                            QStringLiteral("inline block <connection> holds a line longer than %1 bytes").arg(kMaxConnectionLine));
            Fields g = readFields(content);
            if (!g.error.isEmpty())
                return fail(ReadProfile::Failure::badLine, QStringLiteral("line %1: %2").arg(innerNumber).arg(g.error));
            if (g.fields.isEmpty())
                continue;
            g.fields[0] = withoutDashes(g.fields[0]);
            if (const auto nested = openingTag(g.fields))
                return fail(ReadProfile::Failure::nestedBlock,
                            QStringLiteral("inline block <%1> inside <connection>").arg(QString::fromUtf8(*nested)), *nested);
            b.directives.append(Directive{innerNumber, g.fields});
        }
        --i; // the loop above stepped past the closing line
        at = b.line;
        if (!closed)
            return fail(ReadProfile::Failure::unclosedBlock,
                        QStringLiteral("inline block <%1> is not closed").arg(QString::fromUtf8(b.tag)), b.tag);

        Entry e;
        e.kind = Entry::Kind::block;
        e.block = b;
        r.entries.append(e);
    }
    return r;
}

QByteArray writeField(QByteArrayView field)
{
    const auto plain = [](char c) {
        return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '<' && c != '>';
    };
    bool bare = !field.isEmpty() && field[0] != '#' && field[0] != ';';
    for (qsizetype i = 0; bare && i < field.size(); ++i)
        bare = plain(field[i]);
    if (bare)
        return field.toByteArray();
    QByteArray out;
    out.reserve(field.size() + 2);
    out += '"';
    for (const char c : field) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

QByteArray writeDirective(const QList<QByteArray> &fields)
{
    QByteArray out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += ' ';
        const QByteArray &f = fields[i];
        out += writeField(i == 0 && f.size() >= 3 && f.startsWith("--") ? "--" + f : f);
    }
    return out;
}

QByteArray writeBlock(QByteArrayView tag, QByteArrayView content)
{
    // A tag of plain name characters as openvpn's own profiles write it;
    // any other tag quoted, so that it stays one field.
    bool plain = !tag.isEmpty();
    for (const char c : tag)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    const QByteArray opening = '<' + tag.toByteArray() + '>';
    return (plain ? opening : writeField(opening)) + '\n' + content.toByteArray() + "</" + tag.toByteArray() + ">\n";
}

QByteArray writeProfile(const QList<Entry> &entries)
{
    QByteArray out;
    for (const Entry &e : entries) {
        if (e.kind == Entry::Kind::directive) {
            out += writeDirective(e.directive.fields) + '\n';
        } else if (e.block.tag == kConnection) {
            QByteArray content;
            for (const Directive &d : e.block.directives)
                content += writeDirective(d.fields) + '\n';
            out += writeBlock(e.block.tag, content);
        } else {
            out += writeBlock(e.block.tag, e.block.content);
        }
    }
    return out;
}

namespace {

// Directives and blocks as openvpn will see them: equal fields, tags and content.
bool sameEntries(const QList<Entry> &a, const QList<Entry> &b)
{
    const auto fieldsOf = [](const QList<Directive> &ds) {
        QList<QList<QByteArray>> out;
        for (const auto &d : ds)
            out.append(d.fields);
        return out;
    };
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind)
            return false;
        if (a[i].kind == Entry::Kind::directive) {
            if (a[i].directive.fields != b[i].directive.fields)
                return false;
        } else if (a[i].block.tag != b[i].block.tag || fieldsOf(a[i].block.directives) != fieldsOf(b[i].block.directives)
                   || (a[i].block.tag != kConnection && a[i].block.content != b[i].block.content)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<QString> readBackProblem(const QList<Entry> &entries, const QByteArray &written)
{
    const ReadProfile check = readProfile(written);
    if (!check.ok())
        return check.error;
    if (!sameEntries(check.entries, entries))
        return QStringLiteral("entries differ");
    return std::nullopt;
}

} // namespace lumaris::ovpn
