/*
 * Pins down the exact texts that the time, error and JSON helpers write, and the input they accept
 * or refuse. Most time checks are tables around one instant, 1772366400 s or 2026-03-01T12:00:00Z,
 * written and read in microseconds. The error checks compare messages and the type name found
 * behind an exception_ptr. The JSON checks send bytes through parser and writer and expect them
 * back unchanged, or a FormatError; the `nested` helper builds their deep inputs on both sides of
 * kMaxJsonDepth.
 */
#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/http_client.h>
#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QTest>

using namespace lumaris;

// Lets a test column hold an exception_ptr and QFETCH read it back in errorTypeNames.
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

// `levels` arrays or objects, each inside the one before.
QByteArray nested(int levels, bool objects = false)
{
    // The innermost array is empty: two levels give [[]].
    if (!objects)
        return QByteArray(levels, '[') + QByteArray(levels, ']');
    QByteArray out;
    // Each level takes five bytes to open and one to close, and the innermost value 1 adds the
    // last: two levels are 13 bytes.
    out.reserve(levels * 6 + 1);
    for (int i = 0; i < levels; ++i)
        out += "{\"a\":";
    return out + '1' + QByteArray(levels, '}');
}

} // namespace

class TestTimeJsonErrors : public QObject {
    Q_OBJECT
private slots:
    void isoWriter_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole second") << 1772366400000000LL << "2026-03-01T12:00:00.000Z";
        QTest::newRow("millis") << 1772366400123000LL << "2026-03-01T12:00:00.123Z";
        QTest::newRow("micros") << 1772366400123456LL << "2026-03-01T12:00:00.123456Z";
        // The fraction has three digits when the micros are whole millis and six otherwise, with
        // leading zeros kept: 7 becomes .000007.
        QTest::newRow("micros below a milli") << 1772366400000007LL << "2026-03-01T12:00:00.000007Z";
        // Splitting a negative count must round down: -1 is second -1 plus 999999 micros, not
        // second 0.
        QTest::newRow("before 1970") << -1LL << "1969-12-31T23:59:59.999999Z";
    }
    void isoWriter()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(toIso8601(Instant::fromMicros(micros)), text);
        // Each text must also read back to the same count, so writer and parser can't drift apart.
        QCOMPARE(parseIso8601(text)->micros(), micros);
    }

    void isoParser_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros"); // -1: refused
        // The offset is subtracted to reach UTC: 13:30 less 1:30 is 12:00, and in the next row
        // 11:00 less -1:00 is 12:00 too.
        QTest::newRow("offset") << "2026-03-01T13:30:00+01:30" << 1772366400000000LL;
        QTest::newRow("offset no colon") << "2026-03-01T11:00:00-0100" << 1772366400000000LL;
        QTest::newRow("space and lower z") << "2026-03-01 12:00:00z" << 1772366400000000LL;
        // Cut, not rounded: 123456789 ns would round to 123457 micros.
        QTest::newRow("nanos cut to micros") << "2026-03-01T12:00:00.123456789Z" << 1772366400123456LL;
        QTest::newRow("no seconds") << "2026-03-01T12:00Z" << 1772366400000000LL;
        QTest::newRow("basic form") << "20260301T120000Z" << 1772366400000000LL;
        QTest::newRow("bad month") << "2026-13-01T12:00:00Z" << -1LL;
        QTest::newRow("bad day") << "2026-02-30T12:00:00Z" << -1LL;
        QTest::newRow("hour 24") << "2026-03-01T24:00:00Z" << -1LL;
        QTest::newRow("year past 9999") << "+292278-01-01T00:00:00Z" << -1LL;
        QTest::newRow("garbage") << "yesterday" << -1LL;
        QTest::newRow("empty") << "" << -1LL;
    }
    void isoParser()
    {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        const auto t = parseIso8601(text);
        // As -1 stands for a refusal, the valid instant one microsecond before 1970 can't be a row
        // here; isoWriter covers it.
        if (micros == -1)
            QVERIFY(!t);
        else
            QCOMPARE(t->micros(), micros);
    }

    void localTimeWithoutZone()
    {
        const auto t = parseIso8601(QStringLiteral("2026-03-01T12:00:00"));
        QVERIFY(t);
        // A text without a zone is read as local time. The expected value comes from a local
        // QDateTime, so the check holds in whatever zone the machine uses.
        QCOMPARE(t->millis(), QDateTime(QDate(2026, 3, 1), QTime(12, 0)).toMSecsSinceEpoch());
    }

    void plainTime()
    {
        QCOMPARE(toPlainTime(Instant::fromMicros(1772366400123000LL), true), QStringLiteral("2026-03-01 12:00:00.123Z"));
    }

    void errorTexts()
    {
        // A text value is shown in quotes, a number bare, as the 256 below.
        QCOMPARE(ArgumentError("LUMARIS_MODE", "must be dev or release", QVariant("debug")).toString(),
                 QStringLiteral("Invalid argument (LUMARIS_MODE): must be dev or release: \"debug\""));
        QCOMPARE(ArgumentError("id", "must be 0..255", QVariant(256)).toString(),
                 QStringLiteral("Invalid argument (id): must be 0..255: 256"));
        QCOMPARE(ArgumentError("method", {}, QVariant("")).name(), QStringLiteral("method"));
        QCOMPARE(StateError("profile limit 20 reached").toString(), QStringLiteral("Bad state: profile limit 20 reached"));
        QCOMPARE(FormatError("not hex", QStringLiteral("zz"), 4).offset().value(), 4);
        // 3723000001 micros are 3723 s and 1 micro, so 1 h, 2 min, 3 s; the hours are not padded.
        QCOMPARE(formatDuration(std::chrono::microseconds(3723000001LL)), QStringLiteral("1:02:03.000001"));
        QCOMPARE(describeError(std::make_exception_ptr(std::runtime_error("plain"))), QStringLiteral("plain"));
    }

    void errorTypeNames_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("name");
        // `error` is taken by value with its own type, because make_exception_ptr stores the
        // static type it is given; a common base parameter would slice every row to that base.
        const auto row = [](const char *tag, auto error, const char *name) {
            QTest::newRow(tag) << std::make_exception_ptr(std::move(error)) << QString::fromLatin1(name);
        };
        row("argument", ArgumentError("id", "bad"), "ArgumentError");
        row("state", StateError("x"), "StateError");
        row("format", FormatError("x"), "FormatException");
        row("timeout", TimeoutError(1s), "TimeoutException");
        row("cancelled", CancelledException(), "CancelledException");
        row("file system", FileSystemError("x", "/p", EIO), "FileSystemException");
        row("http", HttpError(HttpFailure::connectFailed, "refused", false), "HttpError");
        row("all failed", AllFailedError({}), "AllFailedError");
        // LoggedError reports the name it was given, not its own.
        row("kept from a log line", LoggedError("x", "ApiHttpException"), "ApiHttpException");
        row("standard", std::runtime_error("x"), "std::runtime_error");
        row("not an exception", 42, "unknown");
        // Bypasses `row`, which would wrap the null pointer as a thrown value instead of passing
        // it as no error.
        QTest::newRow("none") << std::exception_ptr() << QString();
    }
    void errorTypeNames()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, name);
        QCOMPARE(errorTypeName(error), name);
    }

    void jsonKeepsOrderAndTypes()
    {
        const Json j = parseJson(QByteArray(R"({"b":1,"a":1.0,"c":[true,null,"x"]})"));
        QCOMPARE(toJsonBytes(j), QByteArray(R"({"b":1,"a":1.0,"c":[true,null,"x"]})"));
        QVERIFY(j["b"].is_number_integer());
        QVERIFY(j["a"].is_number_float());
        const QVariantMap m = jsonToVariant(j).toMap();
        QCOMPARE(m.value("c").toList().value(2).toString(), QStringLiteral("x"));
        // QVariantMap sorts its keys, so `a` now comes before `b`; the types survive, with 1.0
        // still a float and 1 an integer.
        QCOMPARE(toJsonBytes(variantToJson(m)), QByteArray(R"({"a":1.0,"b":1,"c":[true,null,"x"]})"));
    }

    void jsonRefusesBadInput_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("syntax") << QByteArray("{\"a\":");
        QTest::newRow("invalid utf-8") << QByteArray("{\"a\":\"\xff\xfe\"}");
        QTest::newRow("lone surrogate escape") << QByteArray(R"({"a":"\ud800"})");
        // The decoder took a NUL for the end of the text and accepted whatever followed.
        QTest::newRow("NUL after the value") << QByteArray("{\"a\":1}\0garbage", 15);
        // The length is given because a QByteArray built from a plain C string would stop at the
        // NUL; the 11 counts that byte.
        QTest::newRow("NUL inside a text") << QByteArray("{\"a\":\"x\0y\"}", 11);
        // One level past the limit. The row names and the message checked in jsonDepthLimit spell
        // out 128 and 129, so they must change along with kMaxJsonDepth.
        QTest::newRow("129 arrays") << nested(kMaxJsonDepth + 1);
        QTest::newRow("129 objects") << nested(kMaxJsonDepth + 1, true);
        // About 65,000 levels in 131 KB ended the process while the value was built.
        QTest::newRow("65,000 arrays") << nested(65000);
        QTest::newRow("65,000 objects") << nested(65000, true);
    }
    void jsonRefusesBadInput()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY_THROWS_EXCEPTION(FormatError, parseJson(bytes));
    }

    void jsonDepthLimit()
    {
        // Exactly kMaxJsonDepth levels still pass, and the scalar inside the innermost object is
        // not a level.
        QCOMPARE(toJsonBytes(parseJson(nested(kMaxJsonDepth))), nested(kMaxJsonDepth));
        QCOMPARE(toJsonBytes(parseJson(nested(kMaxJsonDepth, true))), nested(kMaxJsonDepth, true));
        // Brackets inside texts, escaped quotes included, are no nesting.
        const QByteArray texts = QByteArray(kMaxJsonDepth - 1, '[') + "{\"k[{\":\"\\\"[[[{{{\"}"
                                 + QByteArray(kMaxJsonDepth - 1, ']');
        // 127 arrays and one object reach the limit exactly, so a single bracket counted inside
        // the key or the text would make this fail.
        QCOMPARE(toJsonBytes(parseJson(texts)), texts);
        try {
            parseJson(QByteArray("[1,") + nested(kMaxJsonDepth) + "]");
            QFAIL("no error");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("JSON nested deeper than 128 levels"));
            // The outer array is level 1, so the 128th inner bracket is level 129. It sits after
            // the three bytes of "[1," and 127 brackets, at offset 130 counted from zero.
            QCOMPARE(e.offset().value(), qsizetype(3 + kMaxJsonDepth - 1));
        }
    }

    void jsonRefusesToWriteInvalidUtf8()
    {
        Json j = Json::object();
        // The value accepts the raw byte; the error comes only when it is written.
        j["a"] = std::string("\xff");
        QVERIFY_THROWS_EXCEPTION(FormatError, toJsonBytes(j));
    }
};

QTEST_GUILESS_MAIN(TestTimeJsonErrors)
#include "tst_time.moc"
