// The server block: which answers are blocks and with what scope and
// message, repeated notices, the stored notice across restarts, and the
// re-check every 900 s until the block is lifted.

#include "core/block_state.h"
#include "core/preferences.h"

#include "fake_clock.h"
#include "test_support.h"

#include <QSignalSpy>
#include <QtTest>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::api::ApiBlockScope;
using lumaris::api::ApiHttpException;
using lumaris::testing::FakeClock;
using lumaris::testing::LogCapture;
using lumaris::testing::runTask;
using lumaris::testing::waitUntil;

namespace {

// Feeds hand-made HTTP errors and stored texts to a BlockState and checks the notice it holds, its
// changed signal, its log and what it saves. A restart is imitated by filling the in-memory
// preferences before the state is built, since the constructor reads them. Saving and removing
// finish later than the call that causes them, so the tests wait for those, while the notice and
// the signal are checked at once. Time comes from a fake clock wherever the start of a block or
// the re-check timer matters.
ApiHttpException blockAnswer(int status, Json body)
{
    return ApiHttpException(status, QStringLiteral("blocked"), std::move(body));
}

// The preferences key that BlockState itself reads and writes. The tests seed and inspect it
// directly, so the two must stay equal.
const QString kBlock = QStringLiteral("block");

} // namespace

class TestBlockState : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void repeatedNoticesAreSilent();
    void storedNotices_data();
    void storedNotices();
    void restoredBlockIsRecheckedUntilLifted();
};

void TestBlockState::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Json>("body");
    // An empty scope means that the answer is not a block at all; an empty message means a block
    // without a usable message.
    QTest::addColumn<std::optional<ApiBlockScope>>("scope");
    QTest::addColumn<std::optional<QString>>("message");
    using Scope = std::optional<ApiBlockScope>;
    using Text = std::optional<QString>;
    // Builds 500 lock signs by replacing 500 placeholder characters. Each sign needs a surrogate
    // pair, so the text has 1000 UTF-16 units.
    const QString astral = QString(500, QChar(0xD83D)).replace(QChar(0xD83D), QStringLiteral("\U0001F512"));
    // This row and the next have the same body, so the status alone decides the default scope:
    // region for 451, device for 403.
    QTest::newRow("451 without scope") << 451 << Json{{"error", "blocked"}} << Scope(ApiBlockScope::region) << Text();
    QTest::newRow("403 without scope") << 403 << Json{{"error", "blocked"}} << Scope(ApiBlockScope::device) << Text();
    // A scope named in the body takes precedence over the status: 403 alone would give device.
    QTest::newRow("scope ip") << 403 << Json{{"error", "blocked"}, {"scope", "ip"}} << Scope(ApiBlockScope::network) << Text();
    QTest::newRow("message trimmed") << 403 << Json{{"error", "blocked"}, {"message", "  go away \n"}}
                                     << Scope(ApiBlockScope::device) << Text(QStringLiteral("go away"));
    // The no-break space is trimmed like the plain ones. Nothing is left, so the message counts as
    // missing, but the answer is still a block.
    QTest::newRow("only spaces") << 403 << Json{{"error", "blocked"}, {"message", " \u00a0 "}} << Scope(ApiBlockScope::device) << Text();
    // One code point over the limit of 500 drops the whole message rather than cutting it; the
    // block itself stands.
    QTest::newRow("501 code points") << 403 << Json{{"error", "blocked"}, {"message", std::string(501, 'x')}}
                                     << Scope(ApiBlockScope::device) << Text();
    // 500 code points are 1000 UTF-16 units here: kept.
    QTest::newRow("500 astral code points") << 403 << Json{{"error", "blocked"}, {"message", astral.toStdString()}}
                                            << Scope(ApiBlockScope::device) << Text(astral);
    QTest::newRow("message not a text") << 403 << Json{{"error", "blocked"}, {"message", 5}} << Scope(ApiBlockScope::device) << Text();
    // This row and the next show that both parts are needed: a 403 with another error code is no
    // block, nor is "blocked" under a 404.
    QTest::newRow("403 of another kind") << 403 << Json{{"error", "forbidden"}} << Scope() << Text();
    QTest::newRow("404") << 404 << Json{{"error", "blocked"}} << Scope() << Text();
}

void TestBlockState::answers()
{
    QFETCH(int, status);
    QFETCH(Json, body);
    QFETCH(std::optional<ApiBlockScope>, scope);
    QFETCH(std::optional<QString>, message);
    MemoryPreferences preferences;
    FakeClock clock;
    BlockState state(preferences, clock);
    QSignalSpy changed(&state, &BlockState::changed);
    LogCapture log;

    QCOMPARE(state.onBlocked(blockAnswer(status, body)), scope.has_value());
    // An error that is no HTTP answer returns false and must leave a notice from the line before
    // untouched, which the checks below confirm.
    QCOMPARE(state.onBlocked(StateError(QStringLiteral("no answer at all"))), false);
    if (!scope) {
        QVERIFY(!state.notice());
        QCOMPARE(changed.count(), 0);
        // An answer that is not a block must leave no trace, neither a signal nor a stored text
        // that would come back at the next start.
        QCOMPARE(preferences.getString(kBlock), std::nullopt);
        return;
    }
    QVERIFY(state.notice());
    QCOMPARE(state.notice()->scope, *scope);
    QCOMPARE(state.notice()->message, message);
    QCOMPARE(state.notice()->since, clock.now());
    QCOMPARE(changed.count(), 1);
    // The log says only that there was a message and does not quote it.
    QCOMPARE(log.messages(QStringLiteral("app.block")),
             QStringList{QStringLiteral("blocked by the server: ") + api::apiBlockScopeName(*scope)
                         + (message ? QStringLiteral(" (with message)") : QString())});
    QVERIFY(waitUntil([&] { return preferences.getString(kBlock).has_value(); }));
    // Reads the saved text back with the parser used for stored notices, so writer and reader must
    // agree on scope, message and time.
    const std::optional<BlockNotice> stored = BlockNotice::fromStoredText(*preferences.getString(kBlock));
    QVERIFY(stored);
    QCOMPARE(*stored, *state.notice());
    QCOMPARE(stored->since, clock.now());
}

void TestBlockState::repeatedNoticesAreSilent()
{
    MemoryPreferences preferences;
    FakeClock clock;
    BlockState state(preferences, clock);
    QSignalSpy changed(&state, &BlockState::changed);
    LogCapture log;
    const Json first{{"error", "blocked"}, {"message", "first"}};
    QVERIFY(state.onBlocked(blockAnswer(451, first)));
    const Instant since = clock.now();
    // Moves time on so that a wrongly renewed start time would differ from the one remembered
    // above.
    clock.advance(std::chrono::minutes(5));
    QVERIFY(state.onBlocked(blockAnswer(451, first)));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.messages(QStringLiteral("app.block")).size(), 1);

    // Another message is another notice, of the same block.
    QVERIFY(state.onBlocked(blockAnswer(451, Json{{"error", "blocked"}, {"message", "second"}})));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(state.notice()->message, std::optional<QString>(QStringLiteral("second")));
    // A new message replaces the text and signals a change, but the block still dates from the
    // first notice, five minutes earlier.
    QCOMPARE(state.notice()->since, since);
}

void TestBlockState::storedNotices_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("held");
    QTest::addColumn<std::optional<QString>>("message");
    using Text = std::optional<QString>;
    QTest::newRow("region without message") << R"({"scope":"region","since":"2026-01-01T00:00:00.000Z"})" << true << Text();
    QTest::newRow("with message") << R"({"scope":"device","message":"why","since":"2026-01-01T00:00:00.000Z"})" << true
                                  << Text(QStringLiteral("why"));
    // "ip" is accepted in a server's answer, where it means the network scope, but not in a stored
    // notice.
    QTest::newRow("scope ip") << R"({"scope":"ip","since":"2026-01-01T00:00:00.000Z"})" << false << Text();
    QTest::newRow("no since") << R"({"scope":"network"})" << false << Text();
    QTest::newRow("bad since") << R"({"scope":"network","since":"soon"})" << false << Text();
    // Stricter than for an answer: there an overlong message is dropped and the block kept, here
    // the whole stored notice is refused.
    QTest::newRow("long message")
        << QString::fromStdString(Json{{"scope", "device"}, {"message", std::string(501, 'x')}, {"since", "2026-01-01T00:00:00Z"}}.dump())
        << false << Text();
    QTest::newRow("not JSON") << "{scope" << false << Text();
    // Valid JSON, but an array instead of an object, so it is refused as well.
    QTest::newRow("not an object") << "[]" << false << Text();
}

void TestBlockState::storedNotices()
{
    QFETCH(QString, stored);
    QFETCH(bool, held);
    QFETCH(std::optional<QString>, message);
    MemoryPreferences preferences;
    runTask(preferences.setString(kBlock, stored));
    // Must exist before the state is built, because the constructor already logs a restored block.
    LogCapture log;
    BlockState state(preferences);
    QCOMPARE(state.notice().has_value(), held);
    if (!held) {
        // An unusable stored text is ignored without a log line, and the state starts with no
        // block.
        QVERIFY(log.messages(QStringLiteral("app.block")).isEmpty());
        return;
    }
    QCOMPARE(state.notice()->message, message);
    // The number is 2026-01-01 00:00:00 UTC in milliseconds since 1970, the time in the stored
    // texts of the accepted rows.
    QCOMPARE(state.notice()->since, Instant::fromMillis(1'767'225'600'000));
    QCOMPARE(log.messages(QStringLiteral("app.block")),
             QStringList{QStringLiteral("blocked since 2026-01-01 00:00:00.000Z (%1)").arg(api::apiBlockScopeName(state.notice()->scope))});
}

void TestBlockState::restoredBlockIsRecheckedUntilLifted()
{
    MemoryPreferences preferences;
    runTask(preferences.setString(kBlock, QStringLiteral(R"({"scope":"region","since":"2026-01-01T00:00:00.000Z"})")));
    FakeClock clock;
    BlockState state(preferences, clock);
    QSignalSpy changed(&state, &BlockState::changed);
    int rechecks = 0;
    // A block is already held when the callback is set, so it is called during this call and not
    // only after the first 900 s.
    state.setRecheck([&] { ++rechecks; });
    QCOMPARE(rechecks, 1); // at once
    QCOMPARE(changed.count(), 0);
    clock.advance(std::chrono::seconds(899));
    QCOMPARE(rechecks, 1);
    clock.advance(std::chrono::seconds(1));
    QCOMPARE(rechecks, 2);
    // A second full interval brings a third call, so the timer starts again after each re-check.
    clock.advance(std::chrono::seconds(900));
    QCOMPARE(rechecks, 3);

    LogCapture log;
    state.onLifted();
    QVERIFY(!state.notice());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(log.messages(QStringLiteral("app.block")), QStringList{QStringLiteral("block lifted")});
    // The stored text must go too, or the next start would restore a block that has been lifted.
    QVERIFY(waitUntil([&] { return !preferences.getString(kBlock).has_value(); }));
    // One hour is four intervals of 900 s, enough to expose a timer that survived the lifting.
    clock.advance(std::chrono::hours(1));
    QCOMPARE(rechecks, 3);
    QCOMPARE(clock.pendingTimers(), size_t(0));
    state.onLifted(); // nothing held: nothing happens
    QCOMPARE(changed.count(), 1);

    // A new block starts the re-check again.
    QVERIFY(state.onBlocked(blockAnswer(403, Json{{"error", "blocked"}})));
    clock.advance(std::chrono::seconds(900));
    // The count goes from 3 to 4 only: a fresh block waits the full 900 s for its first re-check,
    // unlike a restored one.
    QCOMPARE(rechecks, 4);
}

QTEST_GUILESS_MAIN(TestBlockState)
#include "tst_block_state.moc"
