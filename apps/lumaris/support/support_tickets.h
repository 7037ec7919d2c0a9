#pragma once
// Support tickets: the user's subject, message and optional reply e-mail,
// with a small, sanitised set of facts about the app (build mode, VPN phase
// and target, server block, system version, the last five session ends),
// posted to "/v1/tickets". The answer's reference is kept in the list of
// sent tickets; the reply e-mail can be remembered for the next ticket.

#include <lumaris_api/api_answers.h>
#include <lumaris_api/support_ticket.h>

#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace lumaris::app {

class Preferences;
class VpnController;

// Facts of a ticket: text keys and values, in the order they were written.
using TicketFacts = QList<QPair<QString, QString>>;

struct SentTicket {
    QString ref;
    QString subject; // trimmed
    Instant createdAt;

    bool operator==(const SentTicket &) const = default;
};

class SupportTickets : public QObject {
    Q_OBJECT
public:
    using Send = std::function<QCoro::Task<api::TicketReceipt>(api::SupportTicket)>;
    using AppFacts = std::function<TicketFacts()>;
    using ExtraFacts = std::function<QCoro::Task<TicketFacts>()>;
    using Builder = std::function<api::SupportTicket(const TicketFacts &context)>;

    static constexpr int kMaxSent = 50;
    static constexpr Duration kExtraFactsLimit = 3s;
    static constexpr const char *kEmailKey = "support.email";
    static constexpr const char *kSentKey = "support.sent";

    // Reads "support.email" and "support.sent" at once (an unreadable list
    // is logged and the list starts empty). `extraFacts` may be none.
    SupportTickets(Preferences &preferences, Send send, AppFacts appFacts, ExtraFacts extraFacts,
                   Clock &clock = systemClock(), QObject *parent = nullptr);

    const std::optional<QString> &rememberedEmail() const { return m_email; }
    // Newest first, at most 50.
    const QList<SentTicket> &sent() const { return m_sent; }

    // The app facts, sanitised; empty when the source fails.
    TicketFacts appFacts() const;
    // App facts and the extra facts (3 s at most), sanitised.
    QCoro::Task<TicketFacts> facts();

    // Sends a ticket with the shown facts, falling back to fresh app facts
    // and then to none when the context cannot be sent; remembers the
    // ticket and, when asked, the reply e-mail. Fails with the API client's
    // errors; nothing of a failed send is kept.
    QCoro::Task<api::TicketReceipt> send(TicketFacts shown, QString subject, QString message, QString email,
                                         std::optional<QString> locale, bool rememberEmail);
    QCoro::Task<api::TicketReceipt> sendWithFallbacks(Builder builder, TicketFacts shown);
    QCoro::Task<> forgetEmail();

    // {"email_remembered", "sent": [refs]}.
    Json toJson() const;

public slots:
    // The facts may have changed (the metrics recorder or the VPN controller
    // did): the support screen refreshes on `factsChanged`.
    void noteFactsChanged() { emit factsChanged(); }

signals:
    // The remembered e-mail or the sent list changed.
    void changed();
    void factsChanged();

private:
    void load();

    Preferences *m_preferences;
    Send m_send;
    AppFacts m_appFacts;
    ExtraFacts m_extraFacts;
    Clock *m_clock;
    std::optional<QString> m_email;
    QList<SentTicket> m_sent;
};

// Drops unusable keys (empty, over 40 bytes, control characters), orders
// the rest by the known keys' places then by name, keeps 20, and cleans
// each value (control characters become spaces, 200 code points at most).
TicketFacts sanitizeTicketContext(const TicketFacts &facts);

// "mode", "vpn_phase", then "vpn_country", "vpn_target" and "blocked" when
// they apply (`blockScope`: the server block's scope name, or none).
TicketFacts ticketAppFacts(const QString &modeName, const VpnController &vpn, const std::optional<QString> &blockScope);

// "os_version" and "end_1".."end_5" from the metrics recorder's runs (their
// JSON form, newest first or not), the newest end first.
TicketFacts ticketExtraFacts(const QString &osVersion, const Json &runs, Instant now);

// One session end as a ticket line: age, end, country, protocol, duration,
// reconnects, when classified, and the loss's screen and power states.
QString sessionEndLine(const Json &run, const Json &session, Instant end, Instant now);

// The operating system's version text.
QString osVersionText();

} // namespace lumaris::app
