// Queued resources: one shared/exclusive resource with FIFO wait lists,
// generic over an opaque owner pointer. It knows owners only through two
// callbacks: wait (called once when an owner is queued) and wake (called when
// the resource is handed to a waiter). Holders exclusive and shared never
// coexist; an owner occurs at most once in each list. One thread, no locking.
#pragma once

#include <cstdint>

typedef void (*QueuedResourceFn)(void* owner);

struct QueuedItem {
    void* owner;
    QueuedItem* next;
};

enum { QueuedExclusive = 1, QueuedShared = 2 };

struct QueuedResource {
    QueuedItem* sharedHolders;
    void* exclusiveHolder;
    QueuedItem* sharedWaiters;  // arrival order
    QueuedItem* exclusiveWaiters;  // arrival order
    int32_t sharedWaitCount;
    int32_t exclusiveWaitCount;
    QueuedResourceFn wait;
    QueuedResourceFn wake;
};

// A plain counter that hands out identifiers.
typedef int32_t lockableInt;

QueuedResource* CreateQueuedResource(QueuedResourceFn wait, QueuedResourceFn wake);
void DestroyQueuedResource(QueuedResource* resource);  // null ignored
// 1 granted now; 0 queued or bad arguments. type: QueuedShared or QueuedExclusive.
int ClaimQueuedResource(QueuedResource* resource, void* owner, int type);
// Gives the owner's hold up and hands the resource on when it became free.
void ReleaseQueuedResource(QueuedResource* resource, void* owner, int type);
// No exclusive holder and no shared holder (waiters are not looked at).
bool QueuedResourceIsFree(const QueuedResource* resource);
// 1 appended at the end, 0 already present.
int AppendQueuedItem(void* owner, QueuedItem** list);
// Unlinks and frees the owner's cell; answers whether there was one.
bool RemoveQueuedItem(void* owner, QueuedItem** list);
bool QueuedItemPresent(const void* owner, const QueuedItem* list);
// Takes the owner off both wait lists, lowering their counts.
void RemoveQueuedWaiter(QueuedResource* resource, void* owner);
int32_t getNextId(lockableInt* counter, int32_t* out);
