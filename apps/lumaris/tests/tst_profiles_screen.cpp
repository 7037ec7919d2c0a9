// The profiles page, the own-profile rows on the home screen, the import
// sheets and the small dialogs, in a real window over the real profile
// store (in memory) and the real flows; the clipboard and the download are
// the test's. Texts are the test translator's keys with their arguments.

#include <fakes/screen_world.h>

#include <test_support.h>
#include <window_harness.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;
using lumaris::testing::click;
using lumaris::testing::findItemIn;
using lumaris::testing::runTask;
using lumaris::testing::textOf;
using lumaris::testing::waitUntil;

namespace {

QByteArray screenProfileText(int n, const QByteArray &extra = {})
{
    return "client\nremote 192.0.2." + QByteArray::number(n) + " 1194\n" + extra + "<ca>\nMIIB\n</ca>\n";
}

ImportedProfile store(ScreenWorld &w, int n, const QString &name, const QByteArray &extra = {})
{
    return runTask(w.profileStore.add(w.profileStore.checkImport(screenProfileText(n, extra)), name));
}

bool setText(ScreenWorld &w, const QString &field, const QString &text)
{
    QQuickItem *item = w.shown(field);
    return item && item->setProperty("text", text);
}

// Closes the sheet or dialog on top without a choice: a tap outside it, on
// nothing that reacts (the empty left margin of the page).
void dismiss(ScreenWorld &w)
{
    QTest::mouseClick(w.window, Qt::LeftButton, {}, QPoint(40, 300));
    QCoreApplication::processEvents();
    QTest::qWait(400); // the sheet or dialog and its dimmed layer leave
}

// A shown item whose text is `text`, or null.
QQuickItem *shownText(ScreenWorld &w, const QString &text)
{
    std::function<QQuickItem *(QQuickItem *)> find = [&](QQuickItem *item) -> QQuickItem * {
        if (item->property("text").toString() == text && lumaris::testing::isShown(item))
            return item;
        for (QQuickItem *c : item->childItems())
            if (QQuickItem *f = find(c))
                return f;
        return nullptr;
    };
    return find(w.window->contentItem());
}

// The dialog or sheet that holds the item: its drawn surface stands out from
// the dimmed page around it, in what the window shows.
QString surfaceProblem(ScreenWorld &w, const QString &inside)
{
    QQuickItem *item = w.shown(inside);
    while (item && !item->inherits("QQuickPopupItem"))
        item = item->parentItem();
    auto *surface = item ? item->property("background").value<QQuickItem *>() : nullptr;
    if (!surface)
        return QStringLiteral("no dialog around ") + inside;
    lumaris::testing::waitForFrame(w.window);
    QTest::qWait(300); // the dialog's entrance
    const QImage shot = w.window->grabWindow();
    const QRectF r = surface->mapRectToScene(QRectF(0, 0, surface->width(), surface->height()));
    const int y = int(r.center().y());
    const QColor in = shot.pixelColor(int(r.left()) + 8, y);
    const QColor out = shot.pixelColor(std::max(0, int(r.left()) - 8), y);
    const double ratio = contrastRatio(in, out);
    if (ratio < 1.3)
        return QStringLiteral("surface %1 on %2: %3:1").arg(in.name(), out.name()).arg(ratio, 0, 'f', 2);
    return {};
}

// A dialog action draws a surface as tall as the app's other buttons.
QString actionProblem(ScreenWorld &w, const QString &name)
{
    QQuickItem *button = w.shown(name);
    auto *surface = button ? button->property("background").value<QQuickItem *>() : nullptr;
    if (!surface)
        return QStringLiteral("no action ") + name;
    if (surface->height() < 40)
        return QStringLiteral("%1 is %2 px tall").arg(name).arg(surface->height());
    // ... and stands clear of the dialog's lower edge.
    QQuickItem *popup = button;
    while (popup && !popup->inherits("QQuickPopupItem"))
        popup = popup->parentItem();
    auto *dialog = popup ? popup->property("background").value<QQuickItem *>() : nullptr;
    if (!dialog)
        return QStringLiteral("no dialog around ") + name;
    const qreal gap = dialog->mapToScene(QPointF(0, dialog->height())).y() - surface->mapToScene(QPointF(0, surface->height())).y();
    if (gap < 12)
        return QStringLiteral("%1 ends %2 px above the dialog's edge").arg(name).arg(gap);
    return {};
}

// In the dark scheme an empty field is dark, not the toolkit's light one.
QString fieldProblem(ScreenWorld &w, const QString &name)
{
    QQuickItem *field = w.shown(name);
    if (!field)
        return QStringLiteral("no field ") + name;
    const QImage shot = w.window->grabWindow();
    const QPointF c = field->mapToScene(QPointF(field->width() - 12, field->height() / 2));
    const QColor pixel = shot.pixelColor(c.toPoint());
    if (pixel.lightnessF() > 0.5)
        return QStringLiteral("%1 is drawn %2 in the dark scheme").arg(name, pixel.name());
    return {};
}

bool openProfilesPage(ScreenWorld &w)
{
    return w.show() && w.waitShown(QStringLiteral("home")) && w.tap(QStringLiteral("menu-profiles"))
        && w.waitShown(QStringLiteral("profiles-page"));
}

} // namespace

class TestProfilesScreen : public QObject {
    Q_OBJECT

private slots:
    void importLookRenameDelete()
    {
        ScreenWorld w({.realProfiles = true});
        QVERIFY(openProfilesPage(w));
        QVERIFY(w.waitShown(QStringLiteral("profiles-import-empty")));
        w.screenshots(QStringLiteral("profiles-empty"));

        // The floating button: a file or pasted text.
        QVERIFY(w.tap(QStringLiteral("profiles-fab")));
        QVERIFY(w.waitShown(QStringLiteral("import-paste")));
        QVERIFY(w.shown(QStringLiteral("import-file")));
        w.screenshots(QStringLiteral("profiles-import-choice"));
        w.clipboard = QString::fromUtf8(screenProfileText(7, "up /etc/openvpn/up.sh\nauth-user-pass creds.txt\n"));
        QVERIFY(w.tap(QStringLiteral("import-paste")));

        // The review sheet: the suggested name, the server, the login, what was removed.
        QVERIFY(w.waitShown(QStringLiteral("import-sheet")));
        QVERIFY(w.waitShown(QStringLiteral("import-name")));
        QCOMPARE(textOf(w.shown(QStringLiteral("import-name"))), QStringLiteral("192.0.2.7"));
        QVERIFY(shownText(w, QStringLiteral("profiles.name"))); // the filled field keeps its label
        QVERIFY(w.shown(QStringLiteral("import-login")));
        QCOMPARE(textOf(w.shown(QStringLiteral("import-removed"))),
                 QStringLiteral("profiles.removed{lines=up /etc/openvpn/up.sh\nauth-user-pass creds.txt}"));
        w.screenshots(QStringLiteral("profiles-import-sheet"));
        QVERIFY(setText(w, QStringLiteral("import-name"), QStringLiteral("Office <b>VPN</b>")));
        QVERIFY(w.tap(QStringLiteral("import-save")));
        QCOMPARE(w.profileStore.count(), 1);
        const ImportedProfile p = w.profileStore.profiles().first();
        QCOMPARE(p.name, QStringLiteral("Office <b>VPN</b>"));
        QCOMPARE(p.source, ProfileSource::paste);
        QCOMPARE(p.removed, (QStringList{QStringLiteral("up /etc/openvpn/up.sh"), QStringLiteral("auth-user-pass creds.txt")}));
        QVERIFY(waitUntil([&] { return w.snack() == QStringLiteral("profiles.saved{name=Office <b>VPN</b>}"); }));
        QVERIFY(w.waitGone(QStringLiteral("import-sheet")));

        // Its row: the name as written, the first server, the login, no age yet.
        const QString rowName = QStringLiteral("profile-") + p.id;
        QVERIFY(w.waitShown(rowName));
        QQuickItem *name = findItemIn(w.shown(rowName), QStringLiteral("profile-name"));
        QCOMPARE(textOf(name), p.name);
        QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(textOf(findItemIn(w.shown(rowName), QStringLiteral("profile-subtitle"))),
                 QStringLiteral("UDP · 192.0.2.7:1194 · profiles.login"));
        QCOMPARE(textOf(w.shown(QStringLiteral("profiles-count"))), QStringLiteral("profiles.count{max=20,n=1}"));
        w.screenshots(QStringLiteral("profiles-page"));

        // The details sheet; a tap outside closes it.
        QVERIFY(w.tap(rowName));
        QVERIFY(w.waitShown(QStringLiteral("profile-details")));
        QCOMPARE(textOf(findItemIn(w.shown(QStringLiteral("detail-removed")), QStringLiteral("detail-value"))),
                 QStringLiteral("up /etc/openvpn/up.sh\nauth-user-pass creds.txt"));
        QCOMPARE(textOf(findItemIn(w.shown(QStringLiteral("detail-source")), QStringLiteral("detail-value"))),
                 QStringLiteral("profiles.source.paste"));
        QVERIFY(!w.shown(QStringLiteral("detail-used")));
        w.screenshots(QStringLiteral("profiles-details"));
        dismiss(w);
        QVERIFY(w.waitGone(QStringLiteral("profile-details")));

        // Rename through the row's menu.
        QVERIFY(w.tap(QStringLiteral("profile-menu-") + p.id));
        QVERIFY(w.waitShown(QStringLiteral("profile-rename")));
        QVERIFY(w.tap(QStringLiteral("profile-rename")));
        QVERIFY(w.waitShown(QStringLiteral("rename-field")));
        QCOMPARE(surfaceProblem(w, QStringLiteral("rename-field")), QString());
        QCOMPARE(textOf(w.shown(QStringLiteral("rename-field"))), p.name);
        QCOMPARE(w.shown(QStringLiteral("rename-field"))->property("maximumLength").toInt(), 40);
        w.screenshots(QStringLiteral("profiles-rename"));
        QVERIFY(setText(w, QStringLiteral("rename-field"), QStringLiteral("  Work  ")));
        QVERIFY(w.tap(QStringLiteral("rename-save")));
        QVERIFY(waitUntil([&] { return w.profileStore.profiles().first().name == QLatin1String("Work"); }));
        QVERIFY(waitUntil([&] { return textOf(findItemIn(w.shown(rowName), QStringLiteral("profile-name"))) == QLatin1String("Work"); }));

        // Delete: a dismissed dialog keeps it, a confirmation deletes it and
        // the empty state is back.
        QVERIFY(w.tap(QStringLiteral("profile-menu-") + p.id));
        QVERIFY(w.waitShown(QStringLiteral("profile-delete")));
        QVERIFY(w.tap(QStringLiteral("profile-delete")));
        QVERIFY(w.waitShown(QStringLiteral("delete-confirm")));
        QCOMPARE(surfaceProblem(w, QStringLiteral("delete-confirm")), QString());
        QCOMPARE(actionProblem(w, QStringLiteral("delete-confirm")), QString());
        QCOMPARE(actionProblem(w, QStringLiteral("delete-cancel")), QString());
        w.screenshots(QStringLiteral("profiles-delete"));
        dismiss(w);
        QVERIFY(w.waitGone(QStringLiteral("delete-confirm")));
        QCOMPARE(w.profileStore.count(), 1);
        QVERIFY(w.tap(QStringLiteral("profile-menu-") + p.id));
        QVERIFY(w.waitShown(QStringLiteral("profile-delete")));
        QVERIFY(w.tap(QStringLiteral("profile-delete")));
        QVERIFY(w.waitShown(QStringLiteral("delete-confirm")));
        QVERIFY(w.tap(QStringLiteral("delete-confirm")));
        QVERIFY(w.waitShown(QStringLiteral("profiles-import-empty")));
        QCOMPARE(w.profileStore.count(), 0);
    }

    void limitHidesTheImportButtons()
    {
        ScreenWorld w({.realProfiles = true});
        for (int i = 1; i <= ProfileStore::kMax; ++i)
            store(w, i, QStringLiteral("p%1").arg(i));
        QVERIFY(openProfilesPage(w));
        QVERIFY(w.waitShown(QStringLiteral("profiles-import")));
        QVERIFY(!w.shown(QStringLiteral("profiles-import"))->isEnabled());
        QVERIFY(!w.shown(QStringLiteral("profiles-fab")));

        const ImportedProfile newest = w.profileStore.profiles().first();
        runTask(w.profileStore.remove(newest.id));
        QVERIFY(w.waitShown(QStringLiteral("profiles-fab")));
        QVERIFY(w.shown(QStringLiteral("profiles-import"))->isEnabled());
    }

    // A picked file far over the limit is refused as too large (only the
    // first 524,289 bytes are read); an import link is confirmed, downloaded
    // and reviewed on the home screen, which switches to the own profiles.
    void refusedFileAndALink()
    {
        QTemporaryDir dir;
        const QString big = dir.filePath(QStringLiteral("huge.ovpn"));
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(8 * 1024 * 1024));
        }
        ScreenWorld w({.realProfiles = true});
        QStringList outcomes;
        w.profileStore.onImportOutcome = [&](ProfileSource s, const QString &r) {
            outcomes << profileSourceName(s) + QLatin1Char(' ') + r;
        };
        w.profileStore.onDownloadOutcome = [&](const QString &r) { outcomes << QStringLiteral("download ") + r; };
        QVERIFY(w.show());
        QVERIFY(w.waitShown(QStringLiteral("home")));
        // The file dialog is the window's; the test picks the file in its place.
        DialogRequests *dialogs = w.realFlows->dialogs();
        QObject::connect(dialogs, &DialogRequests::opened, dialogs, [&](int id, const QString &kind) {
            if (kind == QLatin1String("file-pick"))
                QTimer::singleShot(50, dialogs, [=] { dialogs->answer(id, QUrl::fromLocalFile(big).toString()); });
        });
        QVERIFY(w.tap(QStringLiteral("source-theirs")));
        QVERIFY(w.waitShown(QStringLiteral("profiles-import-empty")));
        QVERIFY(w.tap(QStringLiteral("profiles-import-empty")));
        QVERIFY(w.waitShown(QStringLiteral("import-file")));
        QVERIFY(w.tap(QStringLiteral("import-file")));
        QVERIFY(w.waitShown(QStringLiteral("import-error")));
        QCOMPARE(textOf(w.shown(QStringLiteral("import-error"))), QStringLiteral("profiles.error.tooLarge{kb=248}"));
        QVERIFY(!w.shown(QStringLiteral("import-save")));
        w.screenshots(QStringLiteral("profiles-import-refused"));
        QVERIFY(w.tap(QStringLiteral("import-close")));
        QVERIFY(waitUntil([&] { return outcomes == QStringList{QStringLiteral("file tooLarge")}; }));

        w.listPrefs.setSource(ListSource::ours);
        w.download = [](QUrl url) {
            return OfferedFile{screenProfileText(9), safeProfileFileName(url)};
        };
        w.incoming.links << QUrl(QStringLiteral("lumaris://import?url=https%3A%2F%2Fprofiles.example%2Fget%2Foffice.ovpn"));
        emit w.incoming.changed();
        QVERIFY(w.waitShown(QStringLiteral("link-confirm")));
        QCOMPARE(textOf(w.shown(QStringLiteral("link-confirm-body"))),
                 QStringLiteral("profiles.link_confirm_body{host=profiles.example}"));
        w.screenshots(QStringLiteral("profiles-link-confirm"));
        QVERIFY(w.tap(QStringLiteral("link-download")));
        QVERIFY(w.waitShown(QStringLiteral("import-save")));
        QCOMPARE(w.listPrefs.source(), ListSource::theirs);
        QVERIFY(w.tap(QStringLiteral("import-save")));
        QVERIFY(waitUntil([&] { return w.profileStore.count() == 1; }));
        QCOMPARE(w.profileStore.profiles().first().fileName, std::optional<QString>(QStringLiteral("office.ovpn")));
        QCOMPARE(outcomes, (QStringList{QStringLiteral("file tooLarge"), QStringLiteral("download ok"),
                                        QStringLiteral("link saved")}));
        QVERIFY(w.waitShown(QStringLiteral("profile-") + w.profileStore.profiles().first().id));
    }

    // The login dialog before a connect: a remembered user name is filled
    // in; a blank one connects nothing; unticking "remember" forgets it.
    void loginDialog()
    {
        ScreenWorld w({.realProfiles = true});
        const ImportedProfile p = store(w, 3, QStringLiteral("Login"), "auth-user-pass\n");
        runTask(w.profileStore.markUsed(p.id, QStringLiteral("bob")));
        w.listPrefs.setSource(ListSource::theirs);
        QVERIFY(w.show());
        const QString row = QStringLiteral("profile-") + p.id;
        QVERIFY(w.waitShown(row));
        QCOMPARE(textOf(findItemIn(w.shown(row), QStringLiteral("profile-subtitle"))),
                 QStringLiteral("UDP · 192.0.2.3:1194 · profiles.login · age.just_now"));
        QVERIFY(w.shown(QStringLiteral("source-switch")));
        QCOMPARE(textOf(findItemIn(w.shown(QStringLiteral("source-theirs")), QStringLiteral("source-label"))),
                 QStringLiteral("profiles.theirs_count{n=1}"));

        QVERIFY(w.tap(row));
        QVERIFY(w.waitShown(QStringLiteral("login-user")));
        QCOMPARE(textOf(w.shown(QStringLiteral("login-user"))), QStringLiteral("bob"));
        QVERIFY(w.shown(QStringLiteral("login-remember"))->property("checked").toBool());
        QCOMPARE(w.shown(QStringLiteral("login-password"))->property("echoMode").toInt(), 2); // TextInput.Password
        w.screenshots(QStringLiteral("profiles-login"));
        // The dialog stands on a surface of its own in both schemes; in the
        // dark one its fields are dark; a field with text keeps its label.
        QCOMPARE(surfaceProblem(w, QStringLiteral("login-user")), QString());
        QVERIFY(shownText(w, QStringLiteral("profiles.username")));
        w.setDark(true);
        QCOMPARE(surfaceProblem(w, QStringLiteral("login-user")), QString());
        QCOMPARE(fieldProblem(w, QStringLiteral("login-password")), QString());
        w.setDark(false);

        QVERIFY(setText(w, QStringLiteral("login-user"), QStringLiteral("   ")));
        QVERIFY(w.tap(QStringLiteral("login-connect")));
        QTest::qWait(50);
        QVERIFY(w.shown(QStringLiteral("login-user"))); // stays open
        QVERIFY(w.vpn.calls.filter(QStringLiteral("profile ")).isEmpty());

        QVERIFY(setText(w, QStringLiteral("login-user"), QStringLiteral(" ann ")));
        QVERIFY(setText(w, QStringLiteral("login-password"), QStringLiteral(" pw")));
        QVERIFY(w.tap(QStringLiteral("login-remember")));
        QVERIFY(!w.shown(QStringLiteral("login-remember"))->property("checked").toBool());
        QVERIFY(w.tap(QStringLiteral("login-connect")));
        QVERIFY(waitUntil([&] { return w.vpn.calls.contains(QStringLiteral("profile ") + p.id); }));
        QVERIFY(waitUntil([&] { return !w.profileStore.byId(p.id)->username.has_value(); }));
        QVERIFY(w.waitGone(QStringLiteral("login-user")));
    }
};

LUMARIS_WINDOW_TEST_MAIN(TestProfilesScreen)
#include "tst_profiles_screen.moc"
