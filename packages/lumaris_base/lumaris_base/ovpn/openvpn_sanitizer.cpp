#include "openvpn_sanitizer.h"

#include "profile_reader.h"

#include <algorithm>

namespace lumaris::ovpn {

namespace {

constexpr QByteArrayView kAuthUserPassFile = "auth-user-pass <file>";

OpenvpnSanitized refused(Refusal why)
{
    OpenvpnSanitized r;
    r.refusal = std::move(why);
    return r;
}

// The first kept directive whose written line openvpn would not take (quoting
// can make a line longer than it was), with the line it came from.
std::optional<Refusal> overlongWritten(const QList<Entry> &kept)
{
    const auto tooLong = [](const Directive &d, qsizetype limit) -> std::optional<Refusal> {
        if (writeDirective(d.fields).size() <= limit)
            return std::nullopt;
        return Refusal{d.line, QStringLiteral("longer than %1 bytes once written for openvpn").arg(limit)};
    };
    for (const Entry &e : kept) {
        if (e.kind == Entry::Kind::directive) {
            if (auto r = tooLong(e.directive, kMaxLine))
                return r;
            continue;
        }
        for (const Directive &d : e.block.directives) {
            if (auto r = tooLong(d, kMaxConnectionLine))
                return r;
        }
    }
    return std::nullopt;
}

} // namespace

QByteArray withoutCarriageReturns(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    qsizetype pendingCr = 0;
    for (const char c : text) {
        if (c == '\r') {
            ++pendingCr;
            continue;
        }
        if (c != '\n')
            out.append(pendingCr, '\r');
        pendingCr = 0;
        out.append(c);
    }
    out.append(pendingCr, '\r');
    return out;
}

OpenvpnSanitized sanitizeForOpenvpn(QByteArrayView profile)
{
    if (profile.size() > kMaxProfileBytes)
        return refused({0, QStringLiteral("profile is %1 bytes, at most %2").arg(profile.size()).arg(kMaxProfileBytes), false});
    if (profile.contains('\0'))
        return refused({0, QStringLiteral("profile contains NUL bytes"), false});
    const QByteArray bytes = withoutCarriageReturns(profile);

    const ReadProfile read = readProfile(bytes);
    if (!read.ok())
        return refused(readRefusal(read));
    const Judgement j = judgeProfile(read, Gate::helper);
    if (j.refusal)
        return refused(*j.refusal);

    // What openvpn will read: the kept entries, written. Reading it back must
    // give them again.
    if (const auto overlong = overlongWritten(j.kept))
        return refused(*overlong);
    const QByteArray written = writeProfile(j.kept);
    if (const auto problem = readBackProblem(j.kept, written))
        return refused({0, QStringLiteral("profile cannot be written for openvpn as it was read (%1)").arg(*problem), false});

    OpenvpnSanitized r;
    r.text = written;
    for (const Removal &removal : j.removed) {
        const QString name = QString::fromUtf8(removal.reduced ? kAuthUserPassFile.toByteArray() : removal.option);
        if (!r.removed.contains(name))
            r.removed.append(name);
    }
    std::sort(r.removed.begin(), r.removed.end(), [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    r.needsCredentials = j.needsCredentials();
    return r;
}

} // namespace lumaris::ovpn
