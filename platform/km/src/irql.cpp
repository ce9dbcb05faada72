// Per-thread IRQL. Spin locks and DPCs raise it; the verifier checks each change.
#include "kernel_private.h"

namespace simkm::kernel {
// Tracks each thread's IRQL in its own zeroed state, so threads start at PASSIVE_LEVEL; a raise
// returns the old level for a later KeLowerIrql.
thread_local ThreadState tls = {};
}  // namespace simkm::kernel

using simkm::kernel::tls;

KIRQL KeGetCurrentIrql() { return tls.irql; }

KIRQL KfRaiseIrql(KIRQL NewIrql) {
    KIRQL old = tls.irql;
    // An equal level passes: raising from 2 to 2 returns 2.
    if (NewIrql < old)
        simkm::verifier::Stop(simkm::verifier::IrqlNotGreaterOrEqual, "KeRaiseIrql to %u from the higher IRQL %u",
                              NewIrql, old);
    if (NewIrql > HIGH_LEVEL)
        simkm::verifier::Stop(simkm::verifier::IrqlTooHigh, "KeRaiseIrql to %u, above HIGH_LEVEL", NewIrql);
    tls.irql = NewIrql;
    return old;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    KIRQL old = tls.irql;
    // Accepts any level up to the current one, not just the one a raise returned.
    if (NewIrql > old)
        simkm::verifier::Stop(simkm::verifier::IrqlTooHigh, "KeLowerIrql to %u from the lower IRQL %u", NewIrql, old);
    tls.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() { return KfRaiseIrql(DISPATCH_LEVEL); }
