// Queued resources: claim, release and the hand-over to waiters.
#include "database/store/queued_resource.h"

#include <new>

namespace {

// The next pointer is read before the delete, because the cell is gone afterwards. Only cells are
// freed, the owners they point to are left alone, and a null list does nothing.
void freeList(QueuedItem* item) {
    while (item) {
        QueuedItem* next = item->next;
        delete item;
        item = next;
    }
}

// The whole shared waiters list becomes the shared holders; each is woken in
// list order. The holders list is empty whenever this runs.
void grantSharedWaiters(QueuedResource* resource) {
    QueuedItem* granted = resource->sharedWaiters;
    freeList(resource->sharedHolders);
    // The waiters' cells move over as they are, so nothing is allocated and their arrival order
    // carries on in the holders list.
    resource->sharedHolders = granted;
    resource->sharedWaiters = nullptr;
    resource->sharedWaitCount = 0;
    // Waking starts only when lists and count are settled, so a callback finds its owner among the
    // holders. The loop reads next after each wake, so the callback must leave these cells in
    // place.
    for (QueuedItem* item = granted; item; item = item->next)
        if (resource->wake) resource->wake(item->owner);
}

// Needs at least one exclusive waiter, since the first cell is read unchecked;
// ReleaseQueuedResource tests for one before calling.
void grantFirstExclusiveWaiter(QueuedResource* resource) {
    QueuedItem* first = resource->exclusiveWaiters;
    resource->exclusiveWaiters = first->next;
    resource->exclusiveWaitCount -= 1;
    resource->exclusiveHolder = first->owner;
    // Copied out because the cell is deleted before wake needs its owner.
    void* owner = first->owner;
    delete first;
    if (resource->wake) resource->wake(owner);
}

}  // namespace

QueuedResource* CreateQueuedResource(QueuedResourceFn wait, QueuedResourceFn wake) {
    // The empty parentheses zero every field, so a new resource starts with no holder, empty lists
    // and counts of 0.
    QueuedResource* resource = new (std::nothrow) QueuedResource();
    if (!resource) return nullptr;
    resource->wait = wait;
    resource->wake = wake;
    return resource;
}

// Waiters are dropped without being woken. The exclusive holder is a bare owner pointer with no
// cell, so it needs no freeing.
void DestroyQueuedResource(QueuedResource* resource) {
    if (!resource) return;
    freeList(resource->sharedHolders);
    freeList(resource->sharedWaiters);
    freeList(resource->exclusiveWaiters);
    delete resource;
}

bool QueuedItemPresent(const void* owner, const QueuedItem* list) {
    for (; list; list = list->next)
        if (list->owner == owner) return true;
    return false;
}

int AppendQueuedItem(void* owner, QueuedItem** list) {
    // tail is the address of the link to fill: the list head at first, then each cell's next. An
    // empty list therefore takes the same final write as a filled one.
    QueuedItem** tail = list;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->owner == owner) return 0;
    *tail = new QueuedItem{owner, nullptr};
    return 1;
}

bool RemoveQueuedItem(void* owner, QueuedItem** list) {
    // Walking the links rather than the cells lets the first cell be unlinked like any other.
    for (QueuedItem** at = list; *at; at = &(*at)->next) {
        if ((*at)->owner == owner) {
            QueuedItem* gone = *at;
            *at = gone->next;
            delete gone;
            return true;
        }
    }
    return false;
}

// Repeating a claim is harmless: an owner that already holds in the asked mode gets 1 again and no
// second cell. Holds are not counted here, so one release ends them however often they were
// claimed.
int ClaimQueuedResource(QueuedResource* resource, void* owner, int type) {
    if (!resource || !owner) return 0;
    if (type == QueuedShared) {
        // Shared claims pass waiting exclusive ones: only a holder stops them.
        if (!resource->exclusiveHolder) {
            AppendQueuedItem(owner, &resource->sharedHolders);
            return 1;
        }
        // Only a new cell calls wait and raises the count, which keeps the count equal to the list
        // length; the hand-over compares these counts.
        if (AppendQueuedItem(owner, &resource->sharedWaiters)) {
            if (resource->wait) resource->wait(owner);
            resource->sharedWaitCount += 1;
        }
        return 0;
    }
    if (type == QueuedExclusive) {
        if (resource->exclusiveHolder == owner) return 1;
        if (!resource->exclusiveHolder && !resource->sharedHolders) {
            resource->exclusiveHolder = owner;
            return 1;
        }
        if (AppendQueuedItem(owner, &resource->exclusiveWaiters)) {
            if (resource->wait) resource->wait(owner);
            resource->exclusiveWaitCount += 1;
        }
        return 0;
    }
    return 0;
}

// With two exclusive waiters and one shared, 2 > 1 hands the resource to the first exclusive one.
// When that one releases, 1 against 1 is a tie and the shared waiter gets it.
void ReleaseQueuedResource(QueuedResource* resource, void* owner, int type) {
    if (!resource || !owner) return;
    if (type == QueuedShared) {
        RemoveQueuedItem(owner, &resource->sharedHolders);
        if (resource->exclusiveHolder) return;
    } else if (type == QueuedExclusive) {
        if (resource->exclusiveHolder == owner)
            resource->exclusiveHolder = nullptr;
        else if (resource->exclusiveHolder)
            return;
    } else {
        return;
    }
    // The remaining shared holders keep exclusive waiters queued until the last of them releases.
    if (resource->sharedHolders) return;
    // Exclusive waiters win only with a strict majority; ties go to the shared side.
    if (resource->exclusiveWaitCount > resource->sharedWaitCount && resource->exclusiveWaiters)
        grantFirstExclusiveWaiter(resource);
    else if (resource->sharedWaiters)
        grantSharedWaiters(resource);
}

bool QueuedResourceIsFree(const QueuedResource* resource) {
    return resource && !resource->exclusiveHolder && !resource->sharedHolders;
}

// Only leaves the queues: holds stay as they are and nothing is handed on.
void RemoveQueuedWaiter(QueuedResource* resource, void* owner) {
    if (!resource) return;
    if (RemoveQueuedItem(owner, &resource->sharedWaiters)) resource->sharedWaitCount -= 1;
    if (RemoveQueuedItem(owner, &resource->exclusiveWaiters)) resource->exclusiveWaitCount -= 1;
}

// Counts up first, so a counter at 0 gives out 1 and afterwards holds the last identifier given.
int32_t getNextId(lockableInt* counter, int32_t* out) {
    int32_t value = ++*counter;
    if (out) *out = value;
    return value;
}
