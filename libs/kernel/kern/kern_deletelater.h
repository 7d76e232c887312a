#pragma once
// DeleteLater: a queue of objects deleted on the next loop pass, so that an
// object may be disposed of from inside its own callback. One 0 ms timer
// serves any number of queued objects.

#include <memory>
#include <vector>

#include "kern_timerinterface.h"

namespace NS_KERN {

class DeleteLater : public TimerInterface {
public:
    struct BaseItem {
        virtual ~BaseItem() = default;
    };
    template <typename T>
    struct Item : BaseItem {
        explicit Item(std::unique_ptr<T>&& object) : d_object(std::move(object)) {}
        std::unique_ptr<T> d_object;
    };

    DeleteLater() = default;
    ~DeleteLater() override;

    template <typename T>
    void add(std::unique_ptr<T>&& object)
    {
        if (!object) {
            reportEmpty();
            return;
        }
        enqueue(std::make_unique<Item<T>>(std::move(object)));
    }

    bool handleTimer(int64_t id) override;

    size_t size() const { return d_queue.size(); }
    bool isPending() const { return d_timer.isRunning(); }

private:
    void reportEmpty();
    void enqueue(std::unique_ptr<BaseItem>&& item);

    std::vector<std::unique_ptr<BaseItem>> d_queue;
    TimerHandle d_timer;
};

} // namespace NS_KERN
