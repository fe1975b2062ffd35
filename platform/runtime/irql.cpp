/*
 * Keeps one level per host thread; nested scopes must end in reverse order, since each restores
 * the level it found.
 */
#include "platform/runtime/irql.h"

namespace standin {
namespace {
thread_local KIRQL threadIrql = PASSIVE_LEVEL;
}

KIRQL CurrentIrql() { return threadIrql; }

ScopedIrql::ScopedIrql(KIRQL level) : previous_(threadIrql) { threadIrql = level; }

ScopedIrql::~ScopedIrql() { threadIrql = previous_; }

}  // namespace standin
