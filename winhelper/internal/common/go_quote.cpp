/*
 * Turns a text into a one-line quoted form by walking its UTF-16 units once. A surrogate pair is
 * first joined into one code point. Each code point then takes the first rule that fits: a short
 * escape, itself if printable, or a hex escape whose width depends on its size. The order matters,
 * because quote and backslash are printable too and would otherwise pass through bare.
 */
#include "go_quote.h"

namespace lumaris::helper {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c)
{
    if (c == U' ')
        return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        return false;
    }
}

// Pads with zeros on the left to at least the given number of digits, in lower case: 0x1 with 2
// digits gives "01". A longer number is not cut, so the caller picks a width that fits.
QString hex(char32_t c, int digits) { return QStringLiteral("%1").arg(uint(c), digits, 16, QLatin1Char('0')); }

} // namespace

QString goQuote(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        // The continue in these cases goes on with the loop over the text, so a character with a
        // short escape skips the rules below.
        switch (c) {
        case U'"': out += QStringLiteral("\\\""); continue;
        case U'\\': out += QStringLiteral("\\\\"); continue;
        case U'\a': out += QStringLiteral("\\a"); continue;
        case U'\b': out += QStringLiteral("\\b"); continue;
        case U'\f': out += QStringLiteral("\\f"); continue;
        case U'\n': out += QStringLiteral("\\n"); continue;
        case U'\r': out += QStringLiteral("\\r"); continue;
        case U'\t': out += QStringLiteral("\\t"); continue;
        case U'\v': out += QStringLiteral("\\v"); continue;
        default: break;
        }
        if (!QChar::isSurrogate(c) && isPrintable(c))
            out += QString::fromUcs4(&c, 1);
        else if (c < 0x20 || c == 0x7f)
            out += QStringLiteral("\\x") + hex(c, 2);
        else if (c < 0x10000)
            out += QStringLiteral("\\u") + hex(c, 4);
        else
            out += QStringLiteral("\\U") + hex(c, 8);
    }
    out += QLatin1Char('"');
    return out;
}

} // namespace lumaris::helper
