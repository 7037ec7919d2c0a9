// The OpenVPN profile reader: any text is read or refused with its reason;
// every field written reads back as that one field, and a profile written
// from what was read reads back as the same entries, also each entry written
// on its own (unless quoting made one of its lines longer than openvpn takes,
// which the sanitiser refuses).

#include <fuzz_support.h>

#include <lumaris_base/ovpn/profile_reader.h>

using namespace lumaris::ovpn;
using lumaris::fuzzing::require;

namespace {

QList<QList<QByteArray>> fieldsOf(const QList<Directive> &directives)
{
    QList<QList<QByteArray>> out;
    for (const Directive &d : directives)
        out.append(d.fields);
    return out;
}

// Equal as openvpn sees them: the same fields, tags and content (a
// <connection> block by its directives, which the writer writes anew).
bool sameEntries(const QList<Entry> &a, const QList<Entry> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind)
            return false;
        if (a[i].kind == Entry::Kind::directive) {
            if (a[i].directive.fields != b[i].directive.fields)
                return false;
            continue;
        }
        const Block &x = a[i].block, &y = b[i].block;
        if (x.tag != y.tag || fieldsOf(x.directives) != fieldsOf(y.directives)
            || (x.tag != "connection" && x.content != y.content))
            return false;
    }
    return true;
}

// A line of the written profile that openvpn would not take whole.
bool writesOverlongLine(const QList<Entry> &entries)
{
    for (const Entry &e : entries) {
        if (e.kind == Entry::Kind::directive) {
            if (writeDirective(e.directive.fields).size() > kMaxLine)
                return true;
            continue;
        }
        if (writeBlock(e.block.tag, {}).indexOf('\n') > kMaxLine)
            return true;
        for (const Directive &d : e.block.directives)
            if (writeDirective(d.fields).size() > kMaxConnectionLine)
                return true;
    }
    return false;
}

void checkFields(const QList<QByteArray> &fields)
{
    for (const QByteArray &field : fields) {
        const Fields back = readFields(writeField(field));
        require(back.error.isEmpty() && back.fields == QList<QByteArray>{field}, "a written field reads back as itself",
                QString::fromUtf8(writeField(field)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text = lumaris::fuzzing::bytesOf(data, size);
    // Every caller refuses NUL bytes before reading (openvpn ends a line there).
    if (text.contains('\0'))
        return 0;
    const ReadProfile read = readProfile(text);
    if (!read.ok()) {
        require(read.entries.isEmpty() && !read.error.isEmpty(), "a refused profile has a reason and no entries");
        return 0;
    }
    for (const Entry &e : read.entries) {
        checkFields(e.directive.fields);
        for (const Directive &d : e.block.directives)
            checkFields(d.fields);
    }
    if (writesOverlongLine(read.entries))
        return 0;
    const QByteArray written = writeProfile(read.entries);
    const ReadProfile again = readProfile(written);
    require(again.ok(), "a written profile reads back", again.error);
    require(sameEntries(again.entries, read.entries), "a written profile reads back as the same entries",
            QString::fromUtf8(written));
    // Where an entry stands must not change how it reads: the sanitiser drops
    // entries, and any one of them may become the first of what it writes.
    for (const Entry &e : read.entries) {
        const QByteArray alone = writeProfile({e});
        require(sameEntries(readProfile(alone).entries, {e}), "an entry written first reads back as itself",
                QString::fromUtf8(alone));
    }
    return 0;
}
