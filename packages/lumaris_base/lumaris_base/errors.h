#pragma once
// Error types shared by every component, with the text forms that log lines
// and messages print ("<e>" in a log line is `describeError(e)`).

#include <QString>
#include <QVariant>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace lumaris {

// Base of our own errors: carries its full text form.
class Error : public std::exception {
public:
    explicit Error(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}
    const char *what() const noexcept override { return m_utf8.constData(); }
    // The error's text form, as log lines and messages print it.
    virtual QString toString() const { return m_text; }
    // The name log lines and error reports give the error's type: the class
    // name unless a class says otherwise (see `errorTypeName`).
    virtual QString typeName() const;

protected:
    void setText(QString text) { m_text = std::move(text); m_utf8 = m_text.toUtf8(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

// A bad argument, naming the argument: "Invalid argument (name): message: value".
// Text values are shown in double quotes, numbers bare; a secret is passed as
// the text "<redacted>" by the caller and never reaches the error.
class ArgumentError : public Error {
public:
    ArgumentError(QString name, QString message, std::optional<QVariant> invalidValue = std::nullopt);
    const QString &name() const { return m_name; }
    const QString &message() const { return m_message; }
    const std::optional<QVariant> &invalidValue() const { return m_value; }

private:
    QString m_name;
    QString m_message;
    std::optional<QVariant> m_value;
};

// A change that the present state forbids: "Bad state: message".
class StateError : public Error {
public:
    explicit StateError(QString message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// Malformed input text: "FormatException: message", with the source and the
// offset of the fault when known.
class FormatError : public Error {
public:
    explicit FormatError(QString message, std::optional<QString> source = std::nullopt,
                         std::optional<qsizetype> offset = std::nullopt);
    QString typeName() const override { return QStringLiteral("FormatException"); }
    const QString &message() const { return m_message; }
    const std::optional<QString> &source() const { return m_source; }
    const std::optional<qsizetype> &offset() const { return m_offset; }

private:
    QString m_message;
    std::optional<QString> m_source;
    std::optional<qsizetype> m_offset;
};

// A wait that was given up because its time limit passed.
class TimeoutError : public Error {
public:
    explicit TimeoutError(std::chrono::microseconds limit, QString message = {});
    QString typeName() const override { return QStringLiteral("TimeoutException"); }
    std::chrono::microseconds limit() const { return m_limit; }

private:
    std::chrono::microseconds m_limit;
};

// The wait of a cancelled operation (a connect run, a request) ended:
// "CancelledException: <reason>".
class CancelledException : public Error {
public:
    explicit CancelledException(QString reason = QStringLiteral("cancelled"));
    // The bare reason, as run and attempt records keep it ("cancelled", "user").
    const QString &reason() const { return m_reason; }

private:
    QString m_reason;
};

// A file-system or I/O failure with the operating system's error code
// (errno here; see `isSharingViolation` for the Windows codes it stands for).
class FileSystemError : public Error {
public:
    FileSystemError(QString message, QString path, int osError);
    // "<what>: <the system's text for error>" about `path`.
    static FileSystemError fromErrno(const QString &what, const QString &path, int error);
    QString typeName() const override { return QStringLiteral("FileSystemException"); }
    const QString &message() const { return m_message; }
    const QString &path() const { return m_path; }
    int osError() const { return m_osError; }

private:
    QString m_message;
    QString m_path;
    int m_osError;
};

// Stands in for an error that was logged outside its catch block, where the
// original object could not be kept: its text and its type's name survive.
class LoggedError : public Error {
public:
    LoggedError(QString text, QString typeName) : Error(std::move(text)), m_typeName(std::move(typeName)) {}
    QString typeName() const override { return m_typeName; }

private:
    QString m_typeName;
};

// The name of an error's type as log lines and error reports print it
// ("ArgumentError", "FormatException", "ApiAllHostsFailedException"): our
// own errors give `Error::typeName`, other standard exceptions their C++
// type ("std::bad_alloc"), anything else "unknown"; none gives "".
QString errorTypeName(const std::exception &e);
QString errorTypeName(std::exception_ptr e);

// The text form of any error: our own errors give their text form, other
// standard exceptions their what(), anything else "unknown error".
QString describeError(const std::exception &e);
QString describeError(std::exception_ptr e);

// The text form of a duration as errors print it: "0:00:30.000000".
QString formatDuration(std::chrono::microseconds d);

} // namespace lumaris
