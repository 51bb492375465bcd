/*
 * Waits out a grace period through liburcu-bp.
 */
#include "Rcu.h"

#ifdef LORV_RCU_TSAN
char lorvRcuTsanToken;
#endif

void rcuSynchronize() {
  urcu_bp_synchronize_rcu();
#ifdef LORV_RCU_TSAN
  // Comes after the wait, so earlier readers' releases precede it.
  __tsan_acquire(&lorvRcuTsanToken);
#endif
}
