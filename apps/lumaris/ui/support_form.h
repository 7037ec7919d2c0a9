#pragma once
// The support screen's state: the ticket form (subject, message, reply
// e-mail and whether to remember it), the facts that go with the ticket and
// are kept fresh while the screen is shown (at most one request per 2 s, and
// every 60 s), sending with its failure messages, the sent card with the
// ticket reference, and the list of tickets sent before. What the user types
// is data: the screen shows it as plain text and nothing here logs it.

#include "ui_kit.h"

#include "support/support_tickets.h"

#include <lumaris_api/support_ticket.h>

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace lumaris::app {

class SupportForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::SupportTickets *tickets READ tickets WRITE setTickets NOTIFY ticketsChanged)
    Q_PROPERTY(lumaris::app::UiKit *ui MEMBER m_ui)
    // The UI's language code, sent with the ticket.
    Q_PROPERTY(QString locale MEMBER m_locale)
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY formChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY formChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY formChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY stateChanged)
    // "subject", "message", "email", "context", or "" for none.
    Q_PROPERTY(QString errorField READ errorField NOTIFY stateChanged)
    // The message above the send button, or "".
    Q_PROPERTY(QString errorKey READ errorKey NOTIFY stateChanged)
    Q_PROPERTY(bool hasReceipt READ hasReceipt NOTIFY stateChanged)
    Q_PROPERTY(QString receiptRef READ receiptRef NOTIFY stateChanged)
    Q_PROPERTY(bool hasRememberedEmail READ hasRememberedEmail NOTIFY ticketsChanged)
    // [{titleKey, lines: [text]}] of the shown facts; groups without lines left out.
    Q_PROPERTY(QVariantList factGroups READ factGroups NOTIFY factsChanged)
    // [{ref, subject, ageKey, ageArgs}], newest first.
    Q_PROPERTY(QVariantList sentRows READ sentRows NOTIFY ticketsChanged)
    Q_PROPERTY(int subjectMax READ subjectMax CONSTANT)
    Q_PROPERTY(int messageMax READ messageMax CONSTANT)
public:
    static constexpr int kSubjectMin = 3;
    static constexpr int kSubjectMax = 150;
    static constexpr int kMessageMin = 10;
    static constexpr int kMessageMax = 5000;
    static constexpr Duration kThrottle = 2s;
    static constexpr Duration kPeriodic = 60s;

    explicit SupportForm(QObject *parent = nullptr);
    ~SupportForm() override;

    SupportTickets *tickets() const { return m_tickets; }
    void setTickets(SupportTickets *tickets);
    QString subject() const { return m_subject; }
    void setSubject(const QString &text);
    QString message() const { return m_message; }
    void setMessage(const QString &text);
    QString email() const { return m_email; }
    void setEmail(const QString &text);
    bool remember() const { return m_remember; }
    void setRemember(bool on);
    bool sending() const { return m_sending; }
    QString errorField() const;
    QString errorKey() const { return m_errorKey; }
    bool hasReceipt() const { return m_receipt.has_value(); }
    QString receiptRef() const { return m_receipt ? m_receipt->ticket : QString(); }
    bool hasRememberedEmail() const { return m_tickets && m_tickets->rememberedEmail(); }
    QVariantList factGroups() const;
    QVariantList sentRows() const;
    int subjectMax() const { return kSubjectMax; }
    int messageMax() const { return kMessageMax; }
    const TicketFacts &shownFacts() const { return m_facts; }

    // The screen is shown: listen to the facts' changes, refresh every 60 s
    // and at once.
    Q_INVOKABLE void open();
    // The screen is closed: no more refreshes; late answers are dropped.
    Q_INVOKABLE void close();
    Q_INVOKABLE void send();
    Q_INVOKABLE void forgetEmail();
    // Back from the sent card to an empty form.
    Q_INVOKABLE void another();
    Q_INVOKABLE void copyReference();

    // The message field's edit when it would make the message longer than
    // its limit: the message before the edit with as much of the inserted
    // text as fits, as a one-line field with a limit takes it (a key
    // pressed in a full field does nothing; a paste is cut at the limit,
    // never the text after it). {text, cursor}.
    Q_INVOKABLE QVariantMap fitMessage(const QString &edited) const;

    // Asks for fresh facts (throttled to one request per 2 s).
    void refresh();
    QCoro::Task<> sendTask();
    QCoro::Task<> forgetEmailTask();

signals:
    void ticketsChanged();
    void formChanged();
    void stateChanged();
    void factsChanged();

private:
    void requestFacts();
    QCoro::Task<> fetchFacts(quint64 generation);
    void throttleEnded();
    void takeRememberedEmail();

    QPointer<SupportTickets> m_tickets;
    QPointer<UiKit> m_ui;
    QString m_locale;
    QString m_subject;
    QString m_message;
    QString m_email;
    bool m_remember = true;
    bool m_sending = false;
    std::optional<api::TicketField> m_errorField;
    QString m_errorKey;
    std::optional<api::TicketReceipt> m_receipt;
    TicketFacts m_facts;
    quint64 m_generation = 0;
    bool m_open = false;
    bool m_refreshPending = false;
    TimerHandle m_throttle;
    TimerHandle m_periodic;
    QMetaObject::Connection m_listener;
};

} // namespace lumaris::app
