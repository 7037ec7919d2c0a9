#pragma once
// Error values of the helper: plain texts, context prefixes around a cause
// that stays reachable, and operating-system failures.

#include <lumaris_base/errors.h>

#include <exception>
#include <optional>

namespace lumaris::helper {

// "<context>: <cause text>"; the cause stays reachable for callers that look
// for a particular kind underneath (an exit code, a refusal kind).
class WrappedError : public Error {
public:
    WrappedError(const QString &context, std::exception_ptr cause);
    std::exception_ptr cause() const { return m_cause; }

private:
    std::exception_ptr m_cause;
};

// A failed system call: "<op> <path>: <system message>", or "<op>: <system
// message>" without a path.
class SystemError : public Error {
public:
    SystemError(const QString &op, const QString &path, int osError);
    int osError() const { return m_osError; }

private:
    int m_osError;
};

// Looks through wrapped errors for the first one of type E.
template <class E> std::optional<E> findCause(std::exception_ptr e)
{
    while (e) {
        try {
            std::rethrow_exception(e);
        } catch (const E &found) {
            return found;
        } catch (const WrappedError &w) {
            e = w.cause();
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace lumaris::helper
