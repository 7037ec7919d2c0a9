/*
 * Loopback servers and small builders that let the attempt and IP check tests use real sockets
 * without leaving the machine. EchoWorld owns four echo services, and endpoints() hands out their
 * ports together with a sender that goes through countedSend. The sender and the world share the
 * in-flight count and the DNS switch through shared pointers, so a change made in a test reaches
 * requests sent later. Access to a service goes through forEachService when its thread matters.
 * ProbeAnswerer replies from the event loop of its creating thread, so that loop must run while a
 * probe waits.
 */
#include "run_fixtures.h"

#include <lumaris_base/http_client.h>

#include <QNetworkDatagram>
#include <QScopeGuard>

namespace lumaris::vpn::testing {

ProbeAnswerer::ProbeAnswerer(Mode mode) : m_socket(std::make_unique<QUdpSocket>()), m_mode(std::make_shared<Mode>(mode))
{
    // Port 0 lets the system pick a free port, which port() reads back from the bound socket.
    m_socket->bind(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    QUdpSocket *socket = m_socket.get();
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [socket, probes = m_probes, m = m_mode]() {
        while (socket->hasPendingDatagrams()) {
            const QNetworkDatagram d = socket->receiveDatagram();
            *probes += 1;
            // Nine bytes are the opcode byte plus the eight-byte session id that mid(1, 8) copies
            // below. A shorter datagram is still counted as a probe but gets no reply.
            if (*m == Mode::silent || d.data().size() < 9)
                continue;
            // Server hard reset v2, one acknowledged packet id, then the
            // client's session id.
            QByteArray reply;
            // Opcode 8 shifted left by three bits, with key id 0 in the low bits, gives 0x40. The
            // whole reply is 1 + 8 + 1 + 4 + 8 + 4 = 26 bytes.
            reply.append(char(0x40));
            reply.append(QByteArray(8, char(0x5a))); // our own session id
            reply.append(char(1));
            reply.append(QByteArray(4, '\0'));
            reply.append(d.data().mid(1, 8));
            reply.append(QByteArray(4, '\0'));
            socket->writeDatagram(reply, d.senderAddress(), quint16(d.senderPort()));
        }
    });
}

namespace {

QCoro::Task<HttpResponse> countedSend(HttpRequest request, std::optional<CancelToken> cancel,
                                      std::shared_ptr<int> inFlight, std::shared_ptr<bool> dnsBroken)
{
    const QString host = request.url.host();
    if (*dnsBroken && host.endsWith(QLatin1String(".test")))
        throw HttpError(HttpFailure::dnsFailed, QStringLiteral("Could not resolve host: ") + host, false);
    ++*inFlight;
    // Lowers the count on a normal return, on an exception and when a suspended coroutine is
    // destroyed. A count left raised would keep busy() true and hold the fake clock back.
    const auto done = qScopeGuard([inFlight]() { --*inFlight; });
    HttpClient client;
    co_return co_await client.send(std::move(request), std::move(cancel));
}

QByteArray traceBody(const QString &ip) { return "fl=1f1\nh=1.1.1.1\nip=" + ip.toLatin1() + "\nts=1767225600\n"; }
QByteArray echoBody(const QString &ip) { return ip.toLatin1() + "\n"; }

} // namespace

// The services start without an address, so a test has to call showIp or its two halves before an
// exit check can succeed. Only a pointer to pki is kept, so it must outlive this object.
EchoWorld::EchoWorld(const TestPki &pki, bool ownThreads) : m_pki(&pki), m_places(4)
{
    for (Place &place : m_places) {
        if (!ownThreads)
            continue;
        place.thread = std::make_unique<QThread>();
        place.context = std::make_unique<QObject>();
        place.context->moveToThread(place.thread.get());
        place.thread->start();
    }
    forEachService([&pki](std::unique_ptr<EchoService> &s, int) { s = std::make_unique<EchoService>(pki, QByteArray()); });
    failLiteral();
    failHostname();
}

EchoWorld::~EchoWorld()
{
    // Services go first, each on its own thread, while the event loops still run. After quit() the
    // blocking call in forEachService would wait for a loop that no longer answers.
    forEachService([](std::unique_ptr<EchoService> &s, int) { s.reset(); });
    for (Place &place : m_places) {
        if (!place.thread)
            continue;
        place.thread->quit();
        place.thread->wait();
    }
}

void EchoWorld::forEachService(const std::function<void(std::unique_ptr<EchoService> &, int)> &fn) const
{
    for (size_t i = 0; i < m_places.size(); ++i) {
        Place &place = m_places[i];
        // The blocking call makes the captured references valid for as long as fn runs. Calling
        // this from a service's own thread would deadlock.
        if (place.thread)
            QMetaObject::invokeMethod(place.context.get(), [&] { fn(place.service, int(i)); }, Qt::BlockingQueuedConnection);
        else
            fn(place.service, int(i));
    }
}

IpCheckEndpoints EchoWorld::endpoints() const
{
    IpCheckEndpoints e;
    e.literal = {QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(service(kLiteralA).port()),
                 QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(service(kLiteralB).port())};
    e.hostname = {QStringLiteral("https://%1:%2/").arg(QLatin1String(kEchoHostA)).arg(service(kHostA).port()),
                  QStringLiteral("https://%1:%2/").arg(QLatin1String(kEchoHostB)).arg(service(kHostB).port())};
    e.caFile = m_pki->caFile();
    e.pinnedAddresses = {QStringLiteral("%1:%2:127.0.0.1").arg(QLatin1String(kEchoHostA)).arg(service(kHostA).port()),
                         QStringLiteral("%1:%2:127.0.0.1").arg(QLatin1String(kEchoHostB)).arg(service(kHostB).port())};
    // Captures the shared state instead of this, so a copied sender stays usable after the world
    // is gone.
    e.sender = [inFlight = m_inFlight, dns = m_dnsBroken](HttpRequest r, std::optional<CancelToken> c) {
        return countedSend(std::move(r), std::move(c), inFlight, dns);
    };
    return e;
}

void EchoWorld::showIp(const QString &ip)
{
    showLiteral(ip);
    showHostname(ip);
}

void EchoWorld::showLiteral(const QString &ip)
{
    forEachService([&ip](std::unique_ptr<EchoService> &s, int i) {
        if (i == kLiteralA || i == kLiteralB)
            s->setBody(traceBody(ip));
    });
}

void EchoWorld::showHostname(const QString &ip)
{
    forEachService([&ip](std::unique_ptr<EchoService> &s, int i) {
        if (i == kHostA || i == kHostB)
            s->setBody(echoBody(ip));
    });
}

void EchoWorld::failLiteral()
{
    forEachService([](std::unique_ptr<EchoService> &s, int i) {
        if (i == kLiteralA || i == kLiteralB)
            s->setBody("fl=1f1\nwarp=off\n");
    });
}

void EchoWorld::failHostname()
{
    forEachService([](std::unique_ptr<EchoService> &s, int i) {
        if (i == kHostA || i == kHostB)
            s->setBody("upstream unavailable\n");
    });
}

int EchoWorld::hits() const
{
    int hits = 0;
    forEachService([&hits](std::unique_ptr<EchoService> &s, int) { hits += s->hits(); });
    return hits;
}

QString loopbackProfile(quint16 port, const QString &proto, const QString &extra)
{
    // The extra text is filled in last, so a percent sign followed by a digit inside it is not
    // taken for a placeholder.
    return QStringLiteral("client\ndev tun\nproto %1\nremote 127.0.0.1 %2\ncipher AES-256-GCM\n%3")
        .arg(proto)
        .arg(port)
        .arg(extra);
}

ServerCandidate loopbackCandidate(const QString &hash, quint16 port, const QString &country, int attempt, int total)
{
    ServerCandidate c;
    c.hash = hash;
    c.proto = QStringLiteral("udp");
    c.endpoint = QStringLiteral("127.0.0.1:%1").arg(port);
    c.profile = loopbackProfile(port);
    c.country = country;
    c.attempt = attempt;
    c.total = total;
    return c;
}

QCoro::Task<std::optional<ServerCandidate>> takeFrom(std::shared_ptr<std::deque<ServerCandidate>> supply)
{
    if (supply->empty())
        co_return std::nullopt;
    ServerCandidate c = supply->front();
    supply->pop_front();
    co_return c;
}

bool timelineHas(const ConnectAttempt &a, const QString &text)
{
    for (const auto &[ms, line] : a.timeline)
        if (line.contains(text))
            return true;
    return false;
}

} // namespace lumaris::vpn::testing
