/*
 * Holds queued objects until a zero timer fires, then deletes them as one batch; the destructor
 * deletes whatever is left.
 */
#include "kern_deletelater.h"

#include "core_assert.h"

namespace NS_KERN {

DeleteLater::~DeleteLater()
{
    // Items deleted now may queue more; those go too.
    while (!d_queue.empty()) {
        std::vector<std::unique_ptr<BaseItem>> items;
        items.swap(d_queue);
        for (auto& item : items) item.reset();
    }
}

void DeleteLater::reportEmpty()
{
    CHECKF(false);
}

void DeleteLater::enqueue(std::unique_ptr<BaseItem>&& item)
{
    d_queue.push_back(std::move(item));
    if (d_timer.d_id < 1) startZeroTimer(d_timer);
}

bool DeleteLater::handleTimer(int64_t id)
{
    if (!CHECKF(id == d_timer.d_id)) return false;
    killTimer(id);
    // Cleared before the deletions, so that an object queued by one of those destructors starts a
    // new timer and waits for the next pass.
    d_timer.clear();
    std::vector<std::unique_ptr<BaseItem>> items;
    items.swap(d_queue);
    for (auto& item : items) item.reset();
    return true;
}

} // namespace NS_KERN
