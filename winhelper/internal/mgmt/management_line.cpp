/*
 * Reads and writes the text of OpenVPN's management protocol and keeps no state between calls.
 * splitManagement() decides where a line ends, parse() sorts the line by its prefix into a
 * ManagementLine whose filled fields depend on the kind, and authCommands() builds the login
 * answer from values passed through quote(). The tests in parse() run in order, so the narrower
 * ">PASSWORD:" forms must stay ahead of the general one.
 */
#include "management_line.h"

#include <limits>

namespace lumaris::helper::mgmt {

namespace {

constexpr QByteArrayView kPasswordPrompt = "ENTER PASSWORD:";
// A login asked together with a one-time code: ">PASSWORD:Need 'Auth' username/password SC:<echo>,<challenge>".
const QString kStaticChallenge = QStringLiteral(" SC:");

// A signed 64-bit decimal number written plainly (an optional sign, digits);
// 0 for anything else, including out-of-range values.
qint64 decimalOrZero(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return 0;
    quint64 magnitude = 0;
    // The negative range reaches one further than the positive one: 9223372036854775808 is
    // accepted only after a minus sign.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return 0;
        const quint64 digit = c.unicode() - u'0';
        // Tested before the multiplication, so magnitude cannot pass the limit. For a positive
        // number at 922337203685477580, a next digit of 7 still fits, while 8 lowers the bound to
        // 922337203685477579 and gives 0.
        if (magnitude > (limit - digit) / 10)
            return 0;
        magnitude = magnitude * 10 + digit;
    }
    // Negating as unsigned avoids signed overflow for the lowest 64-bit value, whose magnitude has
    // no positive qint64.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

} // namespace

ManagementLine parse(const QString &raw)
{
    QString line = raw;
    while (line.endsWith(u'\r') || line.endsWith(u'\n'))
        line.chop(1);

    ManagementLine m;
    const auto rest = [&line](QLatin1StringView prefix) { return line.mid(prefix.size()); };

    if (const auto p = QLatin1StringView(">STATE:"); line.startsWith(p)) {
        const QStringList fields = rest(p).split(u',');
        m.kind = LineKind::State;
        // value() gives an empty string for a missing field, so a short line does not fail.
        // ">STATE:1,CONNECTED,SUCCESS" gives state "CONNECTED" and detail "SUCCESS".
        m.state = fields.value(1);
        m.detail = fields.value(2);
    } else if (const auto p = QLatin1StringView(">BYTECOUNT:"); line.startsWith(p)) {
        const QString r = rest(p);
        const qsizetype comma = r.indexOf(u',');
        m.kind = LineKind::ByteCount;
        m.in = decimalOrZero(comma < 0 ? QStringView(r) : QStringView(r).first(comma));
        m.out = comma < 0 ? 0 : decimalOrZero(QStringView(r).sliced(comma + 1));
    } else if (const auto p = QLatin1StringView(">LOG:"); line.startsWith(p)) {
        const QString r = rest(p);
        m.kind = LineKind::Log;
        const qsizetype first = r.indexOf(u',');
        const qsizetype second = first < 0 ? -1 : r.indexOf(u',', first + 1);
        // Only the first two commas separate fields, so the message keeps its own: ">LOG:1,I,a,b"
        // gives detail "I" and text "a,b". With fewer than two commas the whole rest is the
        // message.
        if (second >= 0) {
            m.detail = r.mid(first + 1, second - first - 1);
            m.text = r.mid(second + 1);
        } else {
            m.text = r;
        }
    } else if (line.startsWith(QLatin1StringView(">PASSWORD:Verification Failed"))) {
        m.kind = LineKind::AuthFailed;
        m.text = rest(QLatin1StringView(">PASSWORD:"));
    } else if (line.startsWith(QLatin1StringView(">PASSWORD:Need 'Auth'")) && !line.contains(kStaticChallenge)) {
        // A login prompt holding " SC:" does not come here; it matches the next test and becomes
        // NeedOther, since a plain login would not answer it.
        m.kind = LineKind::NeedAuth;
    } else if (line.startsWith(QLatin1StringView(">PASSWORD:Need '"))) {
        m.kind = LineKind::NeedOther;
        m.text = rest(QLatin1StringView(">PASSWORD:"));
    } else if (const auto p = QLatin1StringView(">HOLD:"); line.startsWith(p)) {
        m.kind = LineKind::Hold;
        m.text = rest(p);
    } else if (const auto p = QLatin1StringView(">FATAL:"); line.startsWith(p)) {
        m.kind = LineKind::Fatal;
        m.text = rest(p);
    } else if (line.startsWith(QLatin1StringView("ENTER PASSWORD:"))) {
        m.kind = LineKind::PasswordPrompt;
    } else if (const auto p = QLatin1StringView("SUCCESS:"); line.startsWith(p)) {
        m.kind = LineKind::Reply;
        m.ok = true;
        m.detail = rest(p).trimmed();
    } else if (const auto p = QLatin1StringView("ERROR:"); line.startsWith(p)) {
        m.kind = LineKind::Reply;
        m.ok = false;
        m.detail = rest(p).trimmed();
    } else {
        m.kind = LineKind::Other;
        m.text = line;
    }
    return m;
}

QString quote(const QString &value)
{
    QString out;
    out.reserve(value.size() + 2);
    out.append(u'"');
    for (const QChar c : value) {
        // Escaping keeps a quote in the value from ending the string early: a"b is sent as "a\"b".
        // CR and LF are dropped because a line feed ends a command, and the rest of the value
        // would be read as another one.
        if (c == u'\\')
            out.append(QLatin1StringView("\\\\"));
        else if (c == u'"')
            out.append(QLatin1StringView("\\\""));
        else if (c != u'\r' && c != u'\n')
            out.append(c);
    }
    out.append(u'"');
    return out;
}

QStringList authCommands(const QString &username, const QString &password)
{
    return {QStringLiteral("username \"Auth\" ") + quote(username),
            QStringLiteral("password \"Auth\" ") + quote(password)};
}

proto::SplitStep splitManagement(QByteArrayView data, bool atEnd)
{
    if (data.startsWith(kPasswordPrompt)) {
        qsizetype advance = kPasswordPrompt.size();
        // Only line ends already in the buffer are consumed: "ENTER PASSWORD:\r\n" advances 17
        // bytes, the bare prompt 15. The returned line is the prompt alone in both cases.
        while (advance < data.size() && (data[advance] == '\r' || data[advance] == '\n'))
            ++advance;
        return {advance, kPasswordPrompt.toByteArray()};
    }
    // A prompt that has only partly arrived does not match above and is handled here like other
    // data.
    return proto::splitLines(data, atEnd);
}

} // namespace lumaris::helper::mgmt
