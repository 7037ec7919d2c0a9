/*
 * Checks a support ticket's fields and builds the JSON body to post. validate() and toJson() both
 * trim the subject, message and email on the fly and leave the struct unchanged, so the lengths
 * checked are those sent. toJson() does not call validate(); a caller that needs the limits kept
 * must run it first.
 */
#include "support_ticket.h"

#include <QRegularExpression>

namespace lumaris::api {
namespace {

qsizetype codePoints(const QString &text)
{
    // A character beyond U+FFFF takes two QChar units, so size() would count one such emoji as 2;
    // here it counts as 1.
    return text.toUcs4().size();
}

bool hasControl(const QString &text)
{
    // Tabs and line breaks count as control characters. Only context keys and values are tested
    // with this, so a message may span several lines.
    for (char32_t c : text.toUcs4())
        if (c < 32 || c == 127)
            return true;
    return false;
}

} // namespace

QString ticketFieldName(TicketField field)
{
    switch (field) {
    case TicketField::subject:
        return QStringLiteral("subject");
    case TicketField::message:
        return QStringLiteral("message");
    case TicketField::email:
        return QStringLiteral("email");
    case TicketField::context:
        return QStringLiteral("context");
    }
    return {};
}

std::optional<TicketField> SupportTicket::validate() const
{
    // Measured after trimming: "  ab " has length 2 and is refused.
    const qsizetype subjectLength = codePoints(subject.trimmed());
    if (subjectLength < 3 || subjectLength > 150)
        return TicketField::subject;
    const qsizetype messageLength = codePoints(message.trimmed());
    if (messageLength < 10 || messageLength > 5000)
        return TicketField::message;
    const QString mail = email.trimmed();
    // Unicode properties: \s is then every Unicode space (U+00A0, U+2003, ...), not only ASCII.
    static const QRegularExpression mailPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@]+@[^\\s@]+\\.[^\\s@]+")),
        QRegularExpression::UseUnicodePropertiesOption);
    // An empty address passes because the email is optional. Otherwise a dot is needed after the
    // @, so "a@b" fails. The limit of 254 counts UTF-16 units, not code points.
    if (!mail.isEmpty() && (mail.size() > 254 || !mailPattern.match(mail).hasMatch()))
        return TicketField::email;
    if (context.size() > kMaxContextEntries)
        return TicketField::context;
    for (const auto &[key, value] : context) {
        // Keys are limited in UTF-8 bytes but values in code points: a key of 21 "é" takes 42
        // bytes and exceeds 40. An empty key is refused, an empty value is allowed.
        const qsizetype keyBytes = key.toUtf8().size();
        if (keyBytes < 1 || keyBytes > kMaxContextKeyBytes || codePoints(value) > kMaxContextValueCodePoints
            || hasControl(key) || hasControl(value))
            return TicketField::context;
    }
    return std::nullopt;
}

Json SupportTicket::toJson() const
{
    Json out = Json::object();
    out["subject"] = subject.trimmed().toStdString();
    out["message"] = message.trimmed().toStdString();
    if (const QString mail = email.trimmed(); !mail.isEmpty())
        out["email"] = mail.toStdString();
    // Sent as it stands: the locale is neither trimmed nor looked at by validate().
    if (locale && !locale->isEmpty())
        out["locale"] = locale->toStdString();
    if (!context.isEmpty()) {
        Json ctx = Json::object();
        // The list may hold a key twice, but the JSON object cannot: the later value replaces the
        // earlier one.
        for (const auto &[key, value] : context)
            ctx[key.toStdString()] = value.toStdString();
        out["context"] = std::move(ctx);
    }
    return out;
}

} // namespace lumaris::api
