// Pool that lives as long as the system. A legacy miniport has no unload: what its find
// routine allocates for the adapter (a bounce buffer, say) is never freed. The port driver
// model opens a scope around the find routine; the kernel model's pool marks every block
// allocated on that thread while the scope is open, and its leak check at the end of a
// session excuses those blocks and frees them. The scope lives here, below both models, so
// that neither has to link the other.
#pragma once

namespace standin {

class LifetimePoolScope {
public:
    LifetimePoolScope();
    ~LifetimePoolScope();
    LifetimePoolScope(const LifetimePoolScope &) = delete;
    LifetimePoolScope &operator=(const LifetimePoolScope &) = delete;
};

// True on a thread inside a LifetimePoolScope.
bool InLifetimePoolScope();

}  // namespace standin
