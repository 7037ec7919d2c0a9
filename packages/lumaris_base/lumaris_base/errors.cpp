/*
 * Builds the text of each error when it is constructed and turns a caught exception into a type
 * name or a message. The constructors assemble their text from their parts and hand it to Error,
 * which keeps it with a UTF-8 copy for what(). The reporting functions try our own Error first,
 * then std::exception, then a fixed text for the rest.
 */
#include "errors.h"

#include <QMetaType>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

namespace lumaris {
namespace {

QString showValue(const QVariant &v)
{
    // An invalid QVariant prints as null without quotes, which keeps it apart from the text
    // "null", printed with them.
    switch (v.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return QLatin1Char('"') + v.toString() + QLatin1Char('"');
    case QMetaType::UnknownType:
        return QStringLiteral("null");
    default:
        return v.toString();
    }
}

QString demangled(const std::type_info &type)
{
    int status = 0;
    // The demangler allocates its result with malloc, so it is released with free, which accepts
    // null as well. If demangling fails, the mangled name is used.
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString text = QString::fromUtf8(status == 0 && name ? name : type.name());
    std::free(name);
    return text;
}

} // namespace

QString Error::typeName() const
{
    // Our classes carry the names the log lines print; the namespace is ours only.
    const QString full = demangled(typeid(*this));
    // Cuts after the last "::", so "lumaris::StateError" gives "StateError". The typeid of *this
    // is that of the derived class, so subclasses need no override for this.
    const qsizetype cut = full.lastIndexOf(QStringLiteral("::"));
    return cut < 0 ? full : full.mid(cut + 2);
}

ArgumentError::ArgumentError(QString name, QString message, std::optional<QVariant> invalidValue)
    : Error({}), m_name(std::move(name)), m_message(std::move(message)), m_value(std::move(invalidValue))
{
    // The base starts with an empty text, since the final one is built from members that are
    // initialised after it.
    QString text = QStringLiteral("Invalid argument");
    if (!m_name.isEmpty())
        text += QStringLiteral(" (%1)").arg(m_name);
    text += QStringLiteral(": ") + m_message;
    if (m_value)
        text += QStringLiteral(": ") + showValue(*m_value);
    setText(text);
}

// The base is initialised before the members, so the text is built while message still holds its
// value; only then is it moved.
StateError::StateError(QString message)
    : Error(QStringLiteral("Bad state: ") + message), m_message(std::move(message))
{
}

FormatError::FormatError(QString message, std::optional<QString> source, std::optional<qsizetype> offset)
    : Error({}), m_message(std::move(message)), m_source(std::move(source)), m_offset(offset)
{
    QString text = QStringLiteral("FormatException: ") + m_message;
    // The offset is filled in before the source, so a percent sequence inside the source text is
    // not taken for a placeholder.
    if (m_source && m_offset)
        text += QStringLiteral(" (at offset %1 of \"%2\")").arg(*m_offset).arg(*m_source);
    else if (m_source)
        text += QStringLiteral(" (in \"%1\")").arg(*m_source);
    else if (m_offset)
        text += QStringLiteral(" (at offset %1)").arg(*m_offset);
    setText(text);
}

TimeoutError::TimeoutError(std::chrono::microseconds limit, QString message)
    : Error(QStringLiteral("TimeoutException after ") + formatDuration(limit)
            + (message.isEmpty() ? QString() : QStringLiteral(": ") + message)),
      m_limit(limit)
{
}

CancelledException::CancelledException(QString reason)
    : Error(QStringLiteral("CancelledException: ") + reason), m_reason(std::move(reason))
{
}

FileSystemError::FileSystemError(QString message, QString path, int osError)
    : Error(QStringLiteral("FileSystemException: %1, path = '%2' (OS Error: %3)").arg(message, path).arg(osError)),
      m_message(std::move(message)), m_path(std::move(path)), m_osError(osError)
{
}

FileSystemError FileSystemError::fromErrno(const QString &what, const QString &path, int error)
{
    return FileSystemError(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)), path, error);
}

QString errorTypeName(const std::exception &e)
{
    if (auto own = dynamic_cast<const Error *>(&e))
        return own->typeName();
    return demangled(typeid(e));
}

QString errorTypeName(std::exception_ptr e)
{
    // Rethrowing a null exception_ptr is undefined, so null is answered first. Rethrowing is the
    // way to reach the object's real type.
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorTypeName(ex);
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

QString describeError(const std::exception &e)
{
    if (auto own = dynamic_cast<const Error *>(&e))
        return own->toString();
    return QString::fromUtf8(e.what());
}

QString describeError(std::exception_ptr e)
{
    if (!e)
        return QStringLiteral("unknown error");
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return describeError(ex);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString formatDuration(std::chrono::microseconds d)
{
    // The sign is taken off first so that the remainders stay positive: -90,500,000 µs prints as
    // "-0:01:30.500000". Hours are not padded and may pass 24.
    const bool negative = d.count() < 0;
    qint64 us = negative ? -d.count() : d.count();
    const qint64 hours = us / 3'600'000'000LL;
    us %= 3'600'000'000LL;
    const qint64 minutes = us / 60'000'000LL;
    us %= 60'000'000LL;
    const qint64 seconds = us / 1'000'000LL;
    us %= 1'000'000LL;
    return QStringLiteral("%1%2:%3:%4.%5")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(us, 6, 10, QLatin1Char('0'));
}

} // namespace lumaris
