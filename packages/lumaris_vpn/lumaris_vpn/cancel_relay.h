#pragma once
// Short-lived tokens that fire together with a long-lived one.
//
// Every guarded wait leaves a callback on its token until the token fires,
// and a run's token may never fire. A run that walks a thousand servers
// would pile up a callback (and the result it guarded) for every wait of
// every attempt. Instead the run hangs one relay on its token and hands each
// pass a fresh child token; a child that is dropped takes its callbacks
// with it.

#include "cancel.h"

#include <memory>
#include <optional>

namespace lumaris::vpn {

class CancelRelay {
public:
    explicit CancelRelay(CancelToken parent) : m_slot(std::make_shared<Slot>())
    {
        m_slot->parent = parent;
        parent.whenCancelled().onReady([slot = m_slot]() {
            if (slot->parent && slot->child)
                slot->child->cancel(slot->parent->reason());
        });
    }
    // Detaches from the parent; the relay's callback stays behind on it as
    // an empty shell (one per relay, not per wait).
    ~CancelRelay()
    {
        m_slot->parent.reset();
        m_slot->child.reset();
    }
    CancelRelay(const CancelRelay &) = delete;
    CancelRelay &operator=(const CancelRelay &) = delete;

    // A fresh child; the previous one is forgotten (not fired). A child made
    // after the parent fired is fired already, with the plain "cancelled" of
    // waits that begin after a cancel.
    CancelToken child()
    {
        CancelToken c;
        if (m_slot->parent && m_slot->parent->isCancelled())
            c.cancel();
        m_slot->child = c;
        return c;
    }

private:
    struct Slot {
        std::optional<CancelToken> parent;
        std::optional<CancelToken> child;
    };
    std::shared_ptr<Slot> m_slot;
};

} // namespace lumaris::vpn
