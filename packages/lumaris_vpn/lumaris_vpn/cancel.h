#pragma once
// Cancellation of a connect run: one token per run, fired at most once.

#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>

namespace lumaris::vpn {

// The run's one-shot signal. `cancel(reason)` fires it (later calls do
// nothing); waits under way end with CancelledException carrying that reason,
// waits begun afterwards end at once with the reason "cancelled".
using CancelToken = lumaris::CancelToken;
using CancelledException = lumaris::CancelledException;

// Awaits the future unless the token fires first. On a token that already
// fired it throws at once (reason "cancelled"). The losing future is not
// stopped; its later result is ignored.
template <class T> QCoro::Task<T> raceWithCancel(SharedFuture<T> future, const CancelToken &token)
{
    return token.guard(std::move(future));
}
template <class T> QCoro::Task<T> raceWithCancel(QCoro::Task<T> task, const CancelToken &token)
{
    return token.guard(std::move(task));
}

// The reason a cancellation carries ("cancelled" for a token that had fired
// before the wait began).
inline QString cancelReason(const CancelledException &e) { return e.reason(); }

} // namespace lumaris::vpn
