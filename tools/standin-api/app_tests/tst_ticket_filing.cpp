// Support tickets through the API client to stand-in servers on loopback:
// a ticket goes to another base server only when it never reached one, it
// is filed once, a context the server refuses falls back to fewer facts,
// and nothing of a failed send is kept.

#include "../tests/fakes/standin_world.h"

#include <core/preferences.h>
#include <support/support_tickets.h>

#include <test_support.h>

#include <QtTest>

using namespace lumaris;
using namespace lumaris::api;
using namespace lumaris::app;
using namespace lumaris::standin;
using namespace lumaris::standin::testing;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;

namespace {

int ticketsAt(StandinServer &s) { return s.stats()["tickets"].get<int>(); }
int requestsAt(StandinServer &s) { return s.stats()["requests"].get<int>(); }

struct Filing {
    MemoryPreferences prefs;
    ApiClient client;
    SupportTickets tickets;

    Filing(BaseServerList hosts, std::shared_ptr<const HpkeTransport> transport)
        : client(std::move(hosts), std::move(transport)),
          tickets(
              prefs, [this](SupportTicket t) { return client.sendTicket(std::move(t)); },
              [] { return TicketFacts{{"mode", "dev"}, {"vpn_phase", "idle"}}; }, {})
    {
    }

    QCoro::Task<TicketReceipt> send()
    {
        return tickets.send({{"mode", "dev"}, {"vpn_phase", "idle"}, {"end_1", "3m user/pending DE udp 1m00s r0 -"}},
                            QStringLiteral("Disconnects"), QStringLiteral("The tunnel drops every few minutes."),
                            QStringLiteral("me@example.org"), QStringLiteral("en"), true);
    }
};

} // namespace

class TestTicketFiling : public QObject {
    Q_OBJECT
private slots:
    // Nothing listens at the first base server: the ticket never left, so
    // the next one gets it, once.
    void movesOnWhenItNeverLeft()
    {
        StandinWorld world(1);
        Filing filing(BaseServerList({deadUrl(), world.urls[0]}), world.transport());
        const TicketReceipt receipt = runTask(filing.send());
        QCOMPARE(ticketsAt(*world.servers[0]), 1);
        QCOMPARE(filing.tickets.sent().size(), 1);
        QCOMPARE(filing.tickets.sent().first().ref, receipt.ticket);
        QCOMPARE(filing.tickets.rememberedEmail(), std::optional<QString>(QStringLiteral("me@example.org")));
    }

    // Once the sealed ticket may have reached a server, no other host gets it
    // and the failure names every host tried; nothing is kept.
    void filedOnceAfterItLeft_data()
    {
        QTest::addColumn<QByteArray>("faults");
        QTest::newRow("connection dropped") << QByteArray(R"({"drop":true})");
        QTest::newRow("server error inside") << QByteArray(R"({"inner_status":500})");
        QTest::newRow("answer that does not open") << QByteArray(R"({"envelope":"forged"})");
    }
    void filedOnceAfterItLeft()
    {
        QFETCH(QByteArray, faults);
        StandinWorld world(2);
        world.servers[0]->setFaults(Faults::fromJson(parseJson(faults)));
        Filing filing(BaseServerList(world.urls), world.transport(std::chrono::seconds(2)));
        try {
            runTask(filing.send());
            QFAIL("the ticket was taken");
        } catch (const ApiAllHostsFailedException &e) {
            QCOMPARE(e.errors().size(), size_t(1));
        }
        QCOMPARE(requestsAt(*world.servers[1]), 0);
        QVERIFY(filing.tickets.sent().isEmpty());
        QVERIFY(!filing.tickets.rememberedEmail());
        QVERIFY(!filing.prefs.getString(QStringLiteral("support.sent")));
    }

    // The server refuses the shown context once: the fresh app facts go next.
    void refusedContextFallsBack()
    {
        StandinWorld world(1);
        world.servers[0]->setFaults(Faults::fromJson(parseJson(QByteArray(
            R"({"inner_status":400,"inner_body":{"error":"invalid","field":"context"},"times":1,"path":"/v1/tickets"})"))));
        Filing filing(BaseServerList(world.urls), world.transport());
        LogCapture logs;
        runTask(filing.send());
        QVERIFY(logs.contains(QStringLiteral("the server refused a ticket context of 3 entries (try 1 of 3)")));
        QCOMPARE(ticketsAt(*world.servers[0]), 1);
        QCOMPARE(filing.tickets.sent().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestTicketFiling)
#include "tst_ticket_filing.moc"
