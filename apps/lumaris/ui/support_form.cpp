/*
 * Holds the ticket form, sends it through SupportTickets and keeps the attached facts current.
 * While the form is open, a change signal, the periodic timer and a newly set tickets object all
 * lead to refresh(), which the throttle either lets through to requestFacts() or marks as pending.
 * fetchFacts() and sendTask() are coroutines that may resume after the form has gone, so they look
 * at a QPointer to it before touching a member again. m_open, m_sending and m_generation decide
 * which late answers still count.
 */
#include "support_form.h"

#include "formatters.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kSupportFormLog(QStringLiteral("app.ui.support"));

// The fields fieldNamed() can recognise. A field missing here counts as unknown when the server
// names it, so sendTask() would show the generic message instead of marking the field.
constexpr api::TicketField kFields[] = {api::TicketField::subject, api::TicketField::message, api::TicketField::email,
                                        api::TicketField::context};

std::optional<api::TicketField> fieldNamed(const QString &name)
{
    for (const api::TicketField f : kFields)
        if (api::ticketFieldName(f) == name)
            return f;
    return std::nullopt;
}

// The "field" of a refusal's JSON body, when it names a ticket field.
std::optional<api::TicketField> refusedField(const api::ApiHttpException &e)
{
    // The body may be missing, may not be an object, or may name an unknown field. All of these
    // give nullopt, which sendTask() treats as a refusal without a field.
    const auto &body = e.body();
    if (!body || !body->is_object())
        return std::nullopt;
    const auto it = body->find("field");
    if (it == body->end() || !it->is_string())
        return std::nullopt;
    return fieldNamed(QString::fromStdString(it->get<std::string>()));
}

// The keys that factGroups() puts under device, system, battery or connections; other keys belong
// to the app group.
bool isDeviceFact(const QString &key)
{
    return key == QLatin1String("device") || key == QLatin1String("os_version") || key == QLatin1String("battery")
           || key.startsWith(QLatin1String("end_"));
}

} // namespace

SupportForm::SupportForm(QObject *parent) : QObject(parent) {}

// close() cancels both timers and drops the listener, so neither outlives the form.
SupportForm::~SupportForm() { close(); }

void SupportForm::setTickets(SupportTickets *tickets)
{
    if (tickets == m_tickets)
        return;
    if (m_tickets)
        disconnect(m_tickets, nullptr, this, nullptr);
    // m_listener still describes the connection to the former object. It is dropped here and made
    // again below only while the form is open, since a closed form does not follow the facts.
    QObject::disconnect(m_listener);
    m_tickets = tickets;
    if (tickets) {
        connect(tickets, &SupportTickets::changed, this, &SupportForm::ticketsChanged);
        // The app's own facts are there at once and fill the display until fetchFacts() brings the
        // complete set.
        m_facts = tickets->appFacts();
        takeRememberedEmail();
        if (m_open) {
            m_listener = connect(tickets, &SupportTickets::factsChanged, this, &SupportForm::refresh);
            refresh();
        }
    }
    emit ticketsChanged();
    emit factsChanged();
}

void SupportForm::takeRememberedEmail()
{
    // Only an empty field is filled, so an address the user has already typed is never replaced.
    if (m_email.isEmpty() && m_tickets && m_tickets->rememberedEmail()) {
        m_email = *m_tickets->rememberedEmail();
        emit formChanged();
    }
}

void SupportForm::setSubject(const QString &text)
{
    if (text == m_subject)
        return;
    m_subject = text;
    emit formChanged();
}

void SupportForm::setMessage(const QString &text)
{
    if (text == m_message)
        return;
    m_message = text;
    emit formChanged();
}

// Finds the replaced part by comparing the stored message with the edited text from both ends,
// then keeps as much of the insertion as the limit allows. With 4998 units stored and 5 pasted in
// the middle, removed is 0, room is 2, and the cursor lands at head + 2. The stored message itself
// is not changed.
QVariantMap SupportForm::fitMessage(const QString &edited) const
{
    const QString &before = m_message;
    // What the edit replaced: the part between what it left alone at the
    // start and at the end.
    const qsizetype shorter = std::min(before.size(), edited.size());
    qsizetype head = 0;
    while (head < shorter && before.at(head) == edited.at(head))
        ++head;
    qsizetype tail = 0;
    // The tail may not reach into the head. Going from "aa" to "aaa", the head already takes both
    // old letters; without the bound the tail would count them again and removed would become -2.
    while (tail < shorter - head && before.at(before.size() - 1 - tail) == edited.at(edited.size() - 1 - tail))
        ++tail;
    const qsizetype removed = before.size() - head - tail;
    // Replaced text frees its own length: a full message with 10 units selected has room for 10.
    // The lower bound of 0 covers a message that is already over the limit.
    const qsizetype room = std::max<qsizetype>(0, kMessageMax - (before.size() - removed));
    qsizetype taken = std::min(room, edited.size() - head - tail);
    // Never half a character made of two code units.
    if (taken > 0 && edited.at(head + taken - 1).isHighSurrogate())
        --taken;
    return {{QStringLiteral("text"), before.left(head) + edited.mid(head, taken) + before.right(tail)},
            {QStringLiteral("cursor"), int(head + taken)}};
}

void SupportForm::setEmail(const QString &text)
{
    if (text == m_email)
        return;
    m_email = text;
    emit formChanged();
}

void SupportForm::setRemember(bool on)
{
    if (on == m_remember)
        return;
    m_remember = on;
    emit formChanged();
}

QString SupportForm::errorField() const { return m_errorField ? api::ticketFieldName(*m_errorField) : QString(); }

// ---- keeping the facts fresh ----

void SupportForm::open()
{
    if (m_open)
        return;
    m_open = true;
    Clock &clock = m_ui ? m_ui->clock() : systemClock();
    if (m_tickets)
        m_listener = connect(m_tickets, &SupportTickets::factsChanged, this, &SupportForm::refresh);
    // The timer callback may run when the form no longer exists, so it holds a QPointer and not a
    // bare this.
    QPointer<SupportForm> self(this);
    m_periodic = clock.schedulePeriodic(kPeriodic, [self] {
        if (!self)
            return;
        self->refresh();
        // The ages of the sent tickets move on too.
        emit self->ticketsChanged();
    });
    refresh();
}

void SupportForm::close()
{
    m_open = false;
    QObject::disconnect(m_listener);
    // Cancelling the throttle lets the next open() ask at once instead of waiting out the rest of
    // the interval.
    m_throttle.cancel();
    m_periodic.cancel();
    m_refreshPending = false;
}

void SupportForm::refresh()
{
    if (!m_open)
        return;
    // Calls during the throttle interval collapse into one pending request. Calls at 0 s, 0.5 s
    // and 1.5 s cause requests at 0 s and 2 s.
    if (m_throttle.isActive()) {
        m_refreshPending = true;
        return;
    }
    requestFacts();
}

void SupportForm::requestFacts()
{
    Clock &clock = m_ui ? m_ui->clock() : systemClock();
    QPointer<SupportForm> self(this);
    // The throttle starts even when there are no tickets yet. If setTickets() follows within the
    // interval, its refresh() is remembered and served by throttleEnded().
    m_throttle = clock.schedule(kThrottle, [self] {
        if (self)
            self->throttleEnded();
    });
    if (!m_tickets)
        return;
    // Each request gets a higher generation, which makes the answers to earlier ones stale.
    spawn(fetchFacts(++m_generation), kSupportFormLog, QStringLiteral("ticket facts"));
}

void SupportForm::throttleEnded()
{
    // The handle is emptied first because requestFacts() stores the next interval's timer in it.
    m_throttle = {};
    if (m_refreshPending && m_open) {
        m_refreshPending = false;
        requestFacts();
    }
}

QCoro::Task<> SupportForm::fetchFacts(quint64 generation)
{
    QPointer<SupportForm> self(this);
    // A local pointer keeps the request on the object it started with, even if setTickets()
    // changes the member meanwhile. requestFacts() has already checked that it is not null.
    QPointer<SupportTickets> tickets = m_tickets;
    auto asking = tickets->facts();
    TicketFacts facts = co_await std::move(asking);
    // A late answer, one for a closed screen or one during a send is dropped.
    if (!self || !self->m_open || generation != self->m_generation || self->m_sending)
        co_return;
    // Equal facts end here, so the periodic refresh does not make the screen rebuild an unchanged
    // list.
    if (facts == self->m_facts)
        co_return;
    self->m_facts = std::move(facts);
    emit self->factsChanged();
}

QVariantList SupportForm::factGroups() const
{
    QStringList app, device, system, battery, connections;
    for (const auto &[key, value] : m_facts) {
        if (key == QLatin1String("device"))
            device << value;
        else if (key == QLatin1String("os_version"))
            system << value;
        else if (key == QLatin1String("battery"))
            battery << value;
        else if (key.startsWith(QLatin1String("end_")))
            connections << value;
        else if (!isDeviceFact(key))
            app << key + QLatin1Char('=') + value;
    }
    QVariantList groups;
    // Empty groups are skipped, so the screen never gets a title without lines. The order of the
    // add() calls below is the display order.
    const auto add = [&groups](const char *titleKey, const QStringList &lines) {
        if (!lines.isEmpty())
            groups << QVariantMap{{QStringLiteral("titleKey"), QLatin1String(titleKey)},
                                  {QStringLiteral("lines"), lines}};
    };
    add("support.attached_app", app);
    add("support.attached_device", device);
    add("support.attached_system", system);
    add("support.attached_battery", battery);
    add("support.attached_connections", connections);
    return groups;
}

QVariantList SupportForm::sentRows() const
{
    QVariantList rows;
    if (!m_tickets)
        return rows;
    // One moment is taken for all rows, so their ages are consistent with each other. The periodic
    // timer emits ticketsChanged to have them worked out again.
    const Instant now = (m_ui ? m_ui->clock() : systemClock()).now();
    for (const SentTicket &t : m_tickets->sent()) {
        const KeyText age = ageLabel(t.createdAt, now);
        rows << QVariantMap{{QStringLiteral("ref"), t.ref},
                            {QStringLiteral("subject"), t.subject},
                            {QStringLiteral("ageKey"), age.key},
                            {QStringLiteral("ageArgs"), age.args}};
    }
    return rows;
}

// ---- sending ----

void SupportForm::send()
{
    // A second press during a send ends here; sendTask() itself does not test m_sending.
    if (m_sending || !m_tickets)
        return;
    spawn(sendTask(), kSupportFormLog, QStringLiteral("sending a ticket"));
}

QCoro::Task<> SupportForm::sendTask()
{
    QPointer<SupportForm> self(this);
    // 1.-2. The form's own check, without facts.
    api::SupportTicket check;
    check.subject = m_subject;
    check.message = m_message;
    check.email = m_email;
    // A valid form yields no field, which also clears the mark left by an earlier attempt. The old
    // message is cleared with it.
    m_errorField = check.validate();
    m_errorKey.clear();
    if (m_errorField || !m_tickets) {
        emit stateChanged();
        co_return;
    }
    // 3.-4.
    m_sending = true;
    emit stateChanged();
    std::optional<QString> locale;
    // Only the language part is sent: "pt_BR" and "pt-BR" both become "pt". An empty locale stays
    // unset.
    if (!m_locale.isEmpty())
        locale = m_locale.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
    // Holds an unexpected exception until stateChanged has been emitted; it is then rethrown to
    // the awaiting caller.
    std::exception_ptr passOn;
    try {
        auto sending = m_tickets->send(m_facts, m_subject, m_message, m_email, locale, m_remember);
        api::TicketReceipt receipt = co_await std::move(sending);
        // 5.
        if (self && self->m_open) {
            // A receipt is taken only while the form is open. Subject and message are emptied,
            // while the address stays for the next ticket.
            self->m_receipt = std::move(receipt);
            self->m_subject.clear();
            self->m_message.clear();
            emit self->formChanged();
        }
    } catch (const api::ApiHttpException &e) {
        // 6.
        if (self) {
            // A refusal that names subject, message or email only marks that field, and the error
            // key stays empty. The context has no input to mark, so it gets a message of its own,
            // and status 429 gets the rate limit message whatever field is named.
            self->m_errorField = refusedField(e);
            if (e.status() == 429)
                self->m_errorKey = QStringLiteral("support.error_rate_limited");
            else if (self->m_errorField == api::TicketField::context)
                self->m_errorKey = QStringLiteral("support.error_context");
            else if (!self->m_errorField)
                self->m_errorKey = QStringLiteral("support.error_generic");
        }
    } catch (const api::ApiException &e) {
        // 7.
        kSupportFormLog.warning(QStringLiteral("ticket not sent: ") + api::describeApiError(e));
        if (self)
            self->m_errorKey = QStringLiteral("support.error_offline");
    } catch (...) {
        // 8.
        passOn = std::current_exception();
    }
    // 9.
    if (self) {
        if (self->m_open)
            self->m_sending = false;
        emit self->stateChanged();
    }
    if (passOn)
        std::rethrow_exception(passOn);
}

void SupportForm::forgetEmail()
{
    if (m_tickets)
        spawn(forgetEmailTask(), kSupportFormLog, QStringLiteral("forgetting the reply e-mail"));
}

QCoro::Task<> SupportForm::forgetEmailTask()
{
    QPointer<SupportForm> self(this);
    // Needs m_tickets to be set, which forgetEmail() checks before starting the task.
    auto forgetting = m_tickets->forgetEmail();
    co_await std::move(forgetting);
    // The field is emptied only once forgetting has succeeded; an exception from the await skips
    // this.
    if (self)
        self->setEmail(QString());
}

void SupportForm::another()
{
    // Without a receipt there is no sent card to leave, and a half-written form must not be wiped.
    if (!m_receipt)
        return;
    m_receipt.reset();
    m_subject.clear();
    m_message.clear();
    emit formChanged();
    emit stateChanged();
}

void SupportForm::copyReference()
{
    if (m_receipt && m_ui)
        m_ui->copyText(m_receipt->ticket);
}

} // namespace lumaris::app
