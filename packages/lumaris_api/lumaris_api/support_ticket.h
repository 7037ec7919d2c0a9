#pragma once
// The support ticket the app posts to "/v1/tickets": its field check and JSON
// body. Building tickets and keeping the sent ones is the app's support service.

#include <lumaris_base/json.h>

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace lumaris::api {

// The fields a check or the server can reject, in declared order.
enum class TicketField { subject, message, email, context };

// "subject", "message", "email", "context"
QString ticketFieldName(TicketField field);

struct SupportTicket {
    static constexpr int kMaxContextEntries = 20;
    static constexpr int kMaxContextKeyBytes = 40;
    static constexpr int kMaxContextValueCodePoints = 200;

    QString subject;
    QString message;
    QString email; // empty when none
    std::optional<QString> locale;
    QList<QPair<QString, QString>> context; // in the order the facts were written

    // The first field that breaks its rule, or none.
    std::optional<TicketField> validate() const;
    // {"subject", "message", "email"?, "locale"?, "context"?}
    Json toJson() const;
};

} // namespace lumaris::api
