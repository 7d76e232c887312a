#pragma once
// Detachable: moves all of an object's kernel resources (sockets and timers)
// off one kernel thread and onto another in one step.

namespace NS_KERN {

class Detachable {
public:
    virtual ~Detachable() = default;

    void detach();
    void attach();
    bool isDetached() const { return d_detached; }

protected:
    virtual void detachImpl() = 0;
    virtual void attachImpl() = 0;

private:
    bool d_detached = false;
};

} // namespace NS_KERN
