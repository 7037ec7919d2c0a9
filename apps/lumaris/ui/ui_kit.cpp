/*
 * Gives the QML screens translated texts, snack messages, link opening, clipboard access and
 * formatted figures through one object. The translator is a plain QObject whose methods are called
 * by name through the meta-object system, so this code depends on no concrete type. A locale
 * change updates the number formatting first and is announced to the screens after that.
 */
#include "ui_kit.h"

#include "ui/fake_ip_switch.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

#include <QClipboard>
#include <cmath>
#include <QGuiApplication>

namespace lumaris::app {
namespace {

const Logger kUiKitLog(QStringLiteral("app.ui"));

// The parameters are taken by value because the coroutine can outlive the caller's arguments, and
// a reference could dangle once it suspends. The view or the kit may be destroyed while the link
// opens, so both weak pointers are tested after the await; a null view or an empty failKey means
// no message.
QCoro::Task<> openAndTell(LinkOpener *links, QUrl url, QString failKey, QPointer<QObject> view, QPointer<UiKit> kit)
{
    const bool opened = co_await links->openExternalLink(url);
    if (!opened && view && kit && !failKey.isEmpty())
        kit->showSnack(failKey);
}

} // namespace

UiKit::UiKit(const AppFlavor &flavor, Clock &clock, LinkOpener &links, QObject *translator, QObject *parent)
    : QObject(parent), m_flavor(flavor), m_clock(&clock), m_links(&links), m_snack(clock), m_ticker(clock)
{
    setTranslator(translator);
    connect(&fakeIpSwitch(), &FakeIpSwitch::changed, this, &UiKit::fakeIpChanged);
}

bool UiKit::fakeIp() const { return fakeIpSwitch().isOn(); }

void UiKit::setTranslator(QObject *translator)
{
    m_translator = translator;
    followLocale();
    // The connection is made by signature string because the translator's type is not known here;
    // the check lets a translator without this signal be used without a failed connect.
    if (translator && translator->metaObject()->indexOfSignal("localeChanged()") >= 0)
        connect(translator, SIGNAL(localeChanged()), this, SLOT(onLocaleChanged()));
}

void UiKit::followLocale()
{
    // Figures take the wording's decimal mark before any screen rebuilds its texts.
    setDisplayLanguage(m_translator ? m_translator->property("locale").toString() : QString());
}

void UiKit::onLocaleChanged()
{
    followLocale();
    emit localeChanged();
}

QString UiKit::tr(const QString &key, const QVariantMap &args) const
{
    // A translator that was never set or has since been destroyed reads as null here, and the key
    // itself stands in for the text.
    if (!m_translator)
        return key;
    QString text;
    // A direct connection runs the call before invokeMethod returns, so the result is ready on the
    // next line. If the translator has no invokable method matching these argument types, text
    // stays empty.
    QMetaObject::invokeMethod(m_translator.data(), "tr", Qt::DirectConnection, Q_RETURN_ARG(QString, text),
                              Q_ARG(QString, key), Q_ARG(QVariantMap, args));
    return text;
}

QString UiKit::plural(const QString &key, double count, const QVariantMap &args) const
{
    if (!m_translator)
        return key;
    QString text;
    QMetaObject::invokeMethod(m_translator.data(), "plural", Qt::DirectConnection, Q_RETURN_ARG(QString, text),
                              Q_ARG(QString, key), Q_ARG(double, count), Q_ARG(QVariantMap, args));
    return text;
}

Translate UiKit::translate() const
{
    // The returned function captures this kit by pointer, so it must not be called after the kit
    // is gone.
    return [this](const QString &key, const QVariantMap &args) { return tr(key, args); };
}

void UiKit::showSnack(const QString &key, const QVariantMap &args) { m_snack.show(tr(key, args)); }

void UiKit::openLink(const QUrl &url, const QString &failKey, QObject *view)
{
    spawn(openAndTell(m_links, url, failKey, QPointer<QObject>(view), QPointer<UiKit>(this)), kUiKitLog,
          QStringLiteral("opening a link"));
}

void UiKit::copyText(const QString &text)
{
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        gui->clipboard()->setText(text);
}

QString UiKit::formatDistanceKm(double km) const { return formatDistance(translate(), km); }

QString UiKit::formatRate(double bytesPerSecond) const
{
    return app::formatRate(qint64(std::llround(bytesPerSecond)));
}

} // namespace lumaris::app
