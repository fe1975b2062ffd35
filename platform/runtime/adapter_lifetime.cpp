#include "platform/runtime/adapter_lifetime.h"

namespace standin {
namespace {

// Per thread: what the find routine itself takes counts, not what other threads that happen to
// run while it does take.
thread_local int scopeDepth = 0;

}  // namespace

AdapterLifetimeScope::AdapterLifetimeScope() { ++scopeDepth; }

AdapterLifetimeScope::~AdapterLifetimeScope() { --scopeDepth; }

bool InAdapterLifetimeScope() { return scopeDepth > 0; }

}  // namespace standin
