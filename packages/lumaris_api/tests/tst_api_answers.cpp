// The endpoint answer readers and the request checks of tickets and usage reports.

#include <lumaris_api/api_answers.h>
#include <lumaris_api/api_errors.h>
#include <lumaris_api/support_ticket.h>
#include <lumaris_api/usage_report.h>

#include <QTest>

using namespace lumaris;
using namespace lumaris::api;

namespace {

const char *kSession = "0f1e2d3c-4b5a-4968-8776-655443322110";

// A next-server answer that reads without a fault; nextServerFaults overwrites one value in it per
// row. The lower-case country code, the blank city and the padded isp are there on purpose, to
// show what the reader normalises.
Json nextServerJson()
{
    return Json::parse(QStringLiteral(R"({"profile":"client\nremote 192.0.2.10 1194\n","session":"%1",
        "country":{"code":"de","name":"Germany","servers":2},
        "server":{"hash":"%2","proto":"udp","endpoint":"192.0.2.10:1194","rtt_ms":12,"uptime":99.1,"city":"  ","isp":" X "},
        "progress":{"attempt":2,"total":5,"remaining":3}})")
                           .arg(QString::fromLatin1(kSession), QString(64, QLatin1Char('a')))
                           .toStdString());
}

// Runs a reader and gives the text of its ApiParseException, or an empty string when it did not
// throw. An exception of another type is not caught here, so it fails the test instead of passing
// for a parse fault.
QString readFailure(const std::function<void()> &read)
{
    try {
        read();
    } catch (const ApiParseException &e) {
        return e.toString();
    }
    return QString();
}

InnerResponse answer(const Json &j, int status = 200) { return InnerResponse{status, toJsonBytes(j)}; }

} // namespace

// Most checks here are table-driven: Qt Test runs a slot once for each row that the slot of the
// same name ending in _data adds. QFETCH looks columns up by name and type, so a column and its
// fetch must be changed together.
class TestApiAnswers : public QObject {
    Q_OBJECT

private slots:
    void nextServer()
    {
        const auto a = NextServerAnswer::read(answer(nextServerJson()));
        QVERIFY(a);
        // The body says "de"; the reader gives the code in upper case.
        QCOMPARE(a->country.code, QStringLiteral("DE"));
        QCOMPARE(a->server.endpoint, QStringLiteral("192.0.2.10:1194"));
        // A city of two spaces counts as absent, while " X " is kept with its padding cut off.
        QVERIFY(!a->server.city);
        QCOMPARE(a->server.isp, std::optional<QString>(QStringLiteral("X")));
        // Status 204 means there is no server to give: the result is empty and the missing body
        // raises no parse fault.
        QVERIFY(!NextServerAnswer::read(InnerResponse{204, {}}));
    }

    // Each row names the value to replace as a JSON pointer, the replacement as raw JSON text, and
    // the whole failure text expected. The pointer uses slashes, but the reader reports the place
    // with dots, so /server/endpoint comes back as server.endpoint.
    void nextServerFaults_data()
    {
        QTest::addColumn<QString>("pointer");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("not a profile") << "/profile" << QByteArray(R"("client\n")")
                                       << "ApiParseException: profile is not an OpenVPN profile (at profile)";
        // 300 has the right shape for an octet but is past 255, so the complaint is about the
        // octet and not about the ipv4:port form.
        QTest::newRow("octet") << "/server/endpoint" << QByteArray(R"("192.0.2.300:1194")")
                               << "ApiParseException: invalid ipv4 octet (at server.endpoint)";
        // Read as octal elsewhere, a leading zero names another server.
        QTest::newRow("octet with a leading zero") << "/server/endpoint" << QByteArray(R"("096.0.2.10:1194")")
                                                   << "ApiParseException: invalid ipv4 octet (at server.endpoint)";
        // The value would be 0 either way; it is the spelling with a needless zero that is
        // refused.
        QTest::newRow("octet 0 written twice") << "/server/endpoint" << QByteArray(R"("192.0.2.00:1194")")
                                               << "ApiParseException: invalid ipv4 octet (at server.endpoint)";
        QTest::newRow("port 0") << "/server/endpoint" << QByteArray(R"("192.0.2.10:0")")
                                << "ApiParseException: port out of range (at server.endpoint)";
        QTest::newRow("no port") << "/server/endpoint" << QByteArray(R"("192.0.2.10")")
                                 << "ApiParseException: expected ipv4:port (at server.endpoint)";
        QTest::newRow("proto TCP") << "/server/proto" << QByteArray(R"("TCP")")
                                   << "ApiParseException: expected tcp|udp, got \"TCP\" (at server.proto)";
        QTest::newRow("hash") << "/server/hash" << QByteArray(R"("ABC")") << "ApiParseException: expected sha256 hex (at server.hash)";
        // A whole-text pattern must not let a final line feed through.
        QTest::newRow("hash, line feed") << "/server/hash" << "\"" + QByteArray(64, 'a') + "\\n\""
                                         << "ApiParseException: expected sha256 hex (at server.hash)";
        QTest::newRow("endpoint, line feed") << "/server/endpoint" << QByteArray(R"("192.0.2.10:1194\n")")
                                             << "ApiParseException: expected ipv4:port (at server.endpoint)";
        // Attempt and remaining must add up to the total: the base has 2 + 3 = 5, and this row
        // makes it 2 + 2.
        QTest::newRow("progress") << "/progress/remaining" << QByteArray("2")
                                  << "ApiParseException: inconsistent progress 2/5 (2 left) (at progress)";
        QTest::newRow("attempt 0") << "/progress/attempt" << QByteArray("0")
                                   << "ApiParseException: inconsistent progress 0/5 (3 left) (at progress)";
        QTest::newRow("session") << "/session" << QByteArray(R"("nope")")
                                 << "ApiParseException: expected a uuid4 session id (at session)";
    }

    void nextServerFaults()
    {
        QFETCH(QString, pointer);
        QFETCH(QByteArray, value);
        QFETCH(QString, text);
        Json j = nextServerJson();
        // The value is parsed as JSON, so a row must carry its own quotes to put in a string. The
        // pointers name places that exist in the base document; operator[] would add a mistyped
        // last key as a new one and leave the real value untouched.
        j[Json::json_pointer(pointer.toStdString())] = Json::parse(value.toStdString());
        QCOMPARE(readFailure([&] { NextServerAnswer::read(answer(j)); }), text);
    }

    // The first three rows stop at "invalid JSON: " because what follows is the parser's own
    // wording. bodies() therefore compares just the start of the message.
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // The byte 0xff cannot occur in UTF-8 at all, so the body must be refused even though its
        // JSON structure is complete.
        QTest::newRow("not utf-8") << QByteArray("{\"a\":\"\xff\"}") << "ApiParseException: invalid JSON: ";
        QTest::newRow("not json") << QByteArray("<html>") << "ApiParseException: invalid JSON: ";
        QTest::newRow("empty") << QByteArray() << "ApiParseException: invalid JSON: ";
        QTest::newRow("array") << QByteArray("[1]") << "ApiParseException: expected object";
        // The length is given because a plain literal would end at the NUL: 11 bytes of object,
        // the NUL and 7 of garbage make 19. Without the check for NUL, the text could pass for the
        // complete object in front of it.
        QTest::newRow("NUL after the object") << QByteArray("{\"ok\":true}\0garbage", 19)
                                              << "ApiParseException: invalid JSON: NUL byte in JSON text";
        // Brackets this deep could exhaust the stack of a recursive parser, so the depth limit has
        // to stop them with an ordinary parse fault.
        QTest::newRow("nested 65,000 levels") << QByteArray(R"({"countries":)") + QByteArray(65000, '[') + QByteArray(65000, ']') + "}"
                                              << "ApiParseException: invalid JSON: JSON nested deeper than 128 levels";
    }

    void bodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        const QString got = readFailure([&] { decodeJsonAnswer(InnerResponse{200, body}); });
        QVERIFY2(got.startsWith(text), qPrintable(got));
    }

    // One document is changed step by step, so each later check also carries the changes made
    // before it.
    void versionVerdict()
    {
        Json j = {{"status", "required"}, {"check_interval_s", 600}, {"current", "0.1.12"},
                  {"latest", "0.2.0"}, {"tolerated", "0.1.0"}, {"minimum", "0.1.0"}};
        const VersionVerdict v = VersionVerdict::fromJson(JsonReader::from(Json(j)));
        QCOMPARE(v.status, UpdateStatus::required);
        QCOMPARE(v.checkInterval, Duration(std::chrono::seconds(600)));
        QCOMPARE(v.checkIntervalSeconds, qint64(600));
        // An interval past what microseconds can hold is kept as given and
        // cut only as a duration (unchecked, it wrapped to a negative one).
        j["check_interval_s"] = std::numeric_limits<qint64>::max();
        // The largest qint64 of seconds, times 1,000,000, does not fit 64 bits. The seconds field
        // keeps the number as received, and the duration is held at kMaxIntervalSeconds.
        const VersionVerdict huge = VersionVerdict::fromJson(JsonReader::from(Json(j)));
        QCOMPARE(huge.checkIntervalSeconds, std::numeric_limits<qint64>::max());
        QVERIFY(huge.checkInterval > Duration(0));
        QCOMPARE(huge.checkInterval, Duration(std::chrono::seconds(VersionVerdict::kMaxIntervalSeconds)));
        j["check_interval_s"] = 0;
        QCOMPARE(readFailure([&] { VersionVerdict::fromJson(JsonReader::from(Json(j))); }),
                 QStringLiteral("ApiParseException: check_interval_s must be positive (at check_interval_s)"));
        // The interval is still 0 from the step before, yet the status is what gets reported: its
        // fault comes ahead of the interval's.
        j["status"] = "unknown";
        QCOMPARE(readFailure([&] { VersionVerdict::fromJson(JsonReader::from(Json(j))); }),
                 QStringLiteral("ApiParseException: expected one of recent|tolerated|required|mandatory, got \"unknown\" (at status)"));
    }

    // The answer gives whole seconds and an Instant holds microseconds in 64 bits, so the limit is
    // 2^63-1 divided by 1,000,000, which is 9223372036854 seconds. Unchecked, 2^63-1 seconds would
    // wrap to -1,000,000 microseconds, the last second of 1969. The value -1 can mark a refused
    // row because every accepted time is a multiple of 1,000,000.
    void pingAnswer_data()
    {
        QTest::addColumn<QByteArray>("t");
        QTest::addColumn<qint64>("micros"); // -1: refused
        QTest::newRow("now") << QByteArray("1790000000") << qint64(1790000000000000);
        QTest::newRow("before 1970") << QByteArray("-86400") << qint64(-86400000000);
        QTest::newRow("farthest an instant holds") << QByteArray("9223372036854") << qint64(9223372036854000000);
        // Once read as 1969.
        QTest::newRow("2^63-1") << QByteArray("9223372036854775807") << qint64(-1);
        // One second more makes 9223372036855000000 microseconds, past the 9223372036854775807
        // that fit. The next row is the same step on the negative side.
        QTest::newRow("just past") << QByteArray("9223372036855") << qint64(-1);
        QTest::newRow("far past") << QByteArray("-9223372036855") << qint64(-1);
    }

    void pingAnswer()
    {
        QFETCH(QByteArray, t);
        QFETCH(qint64, micros);
        // The number is spliced in as text, so the parser meets the exact digits of the row.
        const QByteArray body = R"({"ok":true,"v":"1","t":)" + t + "}";
        if (micros == -1) {
            QCOMPARE(readFailure([&] { PingAnswer::fromJson(decodeJsonAnswer(InnerResponse{200, body})); }),
                     QStringLiteral("ApiParseException: time out of range (at t)"));
            return;
        }
        QCOMPARE(PingAnswer::fromJson(decodeJsonAnswer(InnerResponse{200, body})).t.micros(), micros);
    }

    void ticketReceipt_data()
    {
        QTest::addColumn<QString>("ref");
        QTest::addColumn<bool>("ok");
        QTest::newRow("LU-2345ABCD") << "LU-2345ABCD" << true;
        QTest::newRow("contains 1") << "LU-1234ABCD" << false;
        QTest::newRow("lower case") << "LU-2345abcd" << false;
        // In many regex engines a closing $ also matches before a final line feed, so a pattern
        // anchored that way would let this reference through.
        QTest::newRow("line feed") << "LU-23456789\n" << false;
    }

    void ticketReceipt()
    {
        QFETCH(QString, ref);
        QFETCH(bool, ok);
        const Json j = {{"ticket", ref.toStdString()}, {"created_at", "2026-12-17T10:00:00+01:00"}};
        // A failing QCOMPARE in here returns from the lambda only; Qt still records the failure
        // and the test runs on to the comparison below. For refused references read() throws
        // first, so the time is not compared.
        const QString failure = readFailure([&] {
            const TicketReceipt t = TicketReceipt::read(answer(j));
            // The offset is applied: 10:00 at +01:00 is 09:00 in UTC.
            QCOMPARE(toIso8601(t.createdAt), QStringLiteral("2026-12-17T09:00:00.000Z"));
        });
        QCOMPARE(failure, ok ? QString() : QStringLiteral("ApiParseException: unexpected ticket reference (at ticket)"));
    }

    void metricsAnswer()
    {
        // The body is not JSON, so this passes only if a 204 is answered with zero counts before
        // any parsing.
        QCOMPARE(MetricsAnswer::read(InnerResponse{204, "not read"}).toString(), QStringLiteral("0/0"));
        // 3.0 is taken as the whole number 3, so a count may arrive written as a float.
        QCOMPARE(MetricsAnswer::read(answer(Json{{"accepted", 3.0}, {"rejected", 1}})).toString(), QStringLiteral("3/1"));
    }

    // An empty problem marks the report that may be sent; the other rows expect the exact text
    // that check() gives.
    void usageReportCheck_data()
    {
        QTest::addColumn<QList<UsageDay>>("days");
        QTest::addColumn<int>("tz");
        QTest::addColumn<QString>("problem");
        const UsageDay d1{QStringLiteral("2026-12-15"), 10, 10, 1};
        const UsageDay d2{QStringLiteral("2026-12-16"), 10, 10, 1};
        QTest::newRow("ok") << QList<UsageDay>{d1, d2} << 60 << QString();
        QTest::newRow("none") << QList<UsageDay>{} << 0 << "days: 1..3 entries";
        // This list also repeats days, so the text shows that the number of entries is checked
        // before duplicates.
        QTest::newRow("four") << QList<UsageDay>{d1, d2, d1, d2} << 0 << "days: 1..3 entries";
        QTest::newRow("twice") << QList<UsageDay>{d1, d1} << 0 << "days: a day twice";
        QTest::newRow("day text") << QList<UsageDay>{{QStringLiteral("2026-1-16"), 0, 0, 0}} << 0 << "day: YYYY-MM-DD";
        QTest::newRow("day, line feed") << QList<UsageDay>{{QStringLiteral("2026-12-16\n"), 0, 0, 0}} << 0
                                        << "day: YYYY-MM-DD";
        // One second past kMaxSeconds, which is 90,000, or 25 hours.
        QTest::newRow("seconds") << QList<UsageDay>{{QStringLiteral("2026-12-16"), 90001, 0, 0}} << 0
                                 << "day 2026-12-16: a total out of range";
        // The limit is 840 minutes, 14 hours; this is one minute more.
        QTest::newRow("tz") << QList<UsageDay>{d1} << 841 << "tz_offset_min out of range";
    }

    void usageReportCheck()
    {
        QFETCH(QList<UsageDay>, days);
        QFETCH(int, tz);
        QFETCH(QString, problem);
        // The 123 ms are there to be lost: the JSON below has the install time in whole seconds.
        const UsageReport r{Instant::fromMillis(1'790'000'000'123), tz, days};
        QCOMPARE(r.check().value_or(QString()), problem);
        // Just the valid row is turned into JSON. It is compared as text, so the order of the keys
        // counts as well as their values.
        if (problem.isEmpty())
            QCOMPARE(toJsonText(r.toJson()),
                     QStringLiteral(R"({"installed_at":"2026-09-21T14:13:20Z","tz_offset_min":60,"days":[)"
                                    R"({"day":"2026-12-15","seconds":10,"bytes":10,"connects":1},)"
                                    R"({"day":"2026-12-16","seconds":10,"bytes":10,"connects":1}]})"));
    }

    // A field of the wrong type is dropped and the rest is still read. Here "metered" is a text,
    // "need_days" is a text and "limits" is an array, so all three come out absent.
    void usageAnswerLenient()
    {
        QVERIFY(!UsageAnswer::fromJson(Json::array()));
        QVERIFY(!UsageAnswer::fromJson(Json{{"mode", ""}}));
        const auto a = UsageAnswer::fromJson(Json::parse(R"({"mode":"metered","metered":"yes","tracked":true,
            "gate":{"days":2.0,"hours":1.5,"need_days":"x"},"today":{"day":"2026-12-16","seconds":5},
            "limits":[],"exhausted":["time",3,"bytes"]})"));
        QVERIFY(a);
        QVERIFY(!a->metered);
        QCOMPARE(a->tracked, std::optional<bool>(true));
        // A float without a fraction, 2.0, is accepted for a whole-number field.
        QCOMPARE(a->gate->days, std::optional<qint64>(2));
        QVERIFY(!a->gate->needDays);
        // Counts missing from the day become 0, so a day with just its seconds is still usable.
        QCOMPARE(a->today, std::optional<UsageDay>(UsageDay{QStringLiteral("2026-12-16"), 5, 0, 0}));
        QVERIFY(!a->limits);
        // The number 3 is skipped and the texts around it keep their order.
        QCOMPARE(a->exhausted, (QStringList{QStringLiteral("time"), QStringLiteral("bytes")}));
        // Writing the answer out and reading it back must give an equal one, so toJson has to
        // leave absent fields absent.
        QCOMPARE(UsageAnswer::fromJson(a->toJson()), a);
    }

    // The last column names the field expected to fail, empty for a valid ticket. The rows with an
    // empty email that expect another field show that leaving the email out is allowed.
    void ticketValidate_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("contextKey");
        QTest::addColumn<QString>("field");
        const QString msg = QStringLiteral("Ten chars!");
        QTest::newRow("ok") << "Hey" << msg << " a@b.de " << "mode" << QString();
        // Six characters as typed but two once trimmed: the length that counts is the one without
        // the padding.
        QTest::newRow("subject short") << "  Hi  " << msg << "" << "mode" << "subject";
        QTest::newRow("message short") << "Hey" << "123456789" << "" << "mode" << "message";
        QTest::newRow("email") << "Hey" << msg << "a@b" << "mode" << "email";
        // White space is any Unicode space, not only ASCII.
        QTest::newRow("email tab") << "Hey" << msg << "a\tb@c.de" << "mode" << "email";
        QTest::newRow("email no-break space") << "Hey" << msg << QStringLiteral("a\u00a0b@c.de") << "mode" << "email";
        QTest::newRow("email em space") << "Hey" << msg << QStringLiteral("a@b\u2003c.de") << "mode" << "email";
        QTest::newRow("email ideographic space") << "Hey" << msg << QStringLiteral("a@b.d\u3000e") << "mode" << "email";
        QTest::newRow("email, line feed inside") << "Hey" << msg << "a@b.de\nc@d.de" << "mode" << "email";
        QTest::newRow("context key long") << "Hey" << msg << "" << QString(41, QLatin1Char('k')) << "context";
        QTest::newRow("context key control") << "Hey" << msg << "" << "a\tb" << "context";
    }

    void ticketValidate()
    {
        QFETCH(QString, subject);
        QFETCH(QString, message);
        QFETCH(QString, email);
        QFETCH(QString, contextKey);
        QFETCH(QString, field);
        const SupportTicket t{subject, message, email, std::nullopt, {{contextKey, QStringLiteral("v")}}};
        const auto failing = t.validate();
        QCOMPARE(failing ? ticketFieldName(*failing) : QString(), field);
        // The expected text has the email without its spaces and no key for the part given as
        // nullopt.
        if (field.isEmpty())
            QCOMPARE(toJsonText(t.toJson()),
                     QStringLiteral(R"({"subject":"Hey","message":"Ten chars!","email":"a@b.de","context":{"mode":"v"}})"));
    }
};

QTEST_GUILESS_MAIN(TestApiAnswers)
#include "tst_api_answers.moc"
