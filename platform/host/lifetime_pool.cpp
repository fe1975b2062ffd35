#include "platform/host/lifetime_pool.h"

namespace standin {
namespace {

// Per thread: the find routine's own allocations count, not those of other threads that
// happen to run while it does.
thread_local int scopeDepth = 0;

}  // namespace

LifetimePoolScope::LifetimePoolScope() { ++scopeDepth; }

LifetimePoolScope::~LifetimePoolScope() { --scopeDepth; }

bool InLifetimePoolScope() { return scopeDepth > 0; }

}  // namespace standin
