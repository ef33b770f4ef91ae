/*
 * Checks when shared objects are deleted, by counting destructor or deleter calls. Strong
 * references decide the lifetime of the object, and plain handles keep the shared body alive after
 * the object has gone. If no strong reference was ever taken, the last handle deletes the object.
 */
#include "generic/counted_ptr.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

// Shared by all the tests here, so each one resets it before creating anything.
int deletions = 0;

struct Probe {
    explicit Probe(int v) : value(v) {}
    ~Probe() { ++deletions; }
    int value;
};

// Counts without freeing, because the handles that use it hold made-up addresses such as 0x10 that
// must not be deleted or dereferenced.
void countingDeleter(void* object) {
    if (object) ++deletions;
}

TEST(CountedPtr, TheLastStrongReferenceDeletesTheObject) {
    deletions = 0;
    {
        arg::counted_ptr<Probe> a(new Probe(1));
        {
            arg::counted_ptr<Probe> b(a);
            arg::counted_ptr<Probe> c(new Probe(2));
            c = b;  // the 2 goes at once
            EXPECT_EQ(deletions, 1);
            EXPECT_EQ(c->value, 1);
            arg::counted_ptr<Probe>& same = c;
            c = same;  // self-assignment keeps the object
            EXPECT_EQ((*c).value, 1);
        }
        // The inner pointers b and c are gone, but a still holds the first Probe, so the count
        // stays at 1.
        EXPECT_EQ(deletions, 1);
        EXPECT_EQ(a.get()->value, 1);
    }
    EXPECT_EQ(deletions, 2);

    arg::counted_ptr<Probe> empty;
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(CountedPtr, HandlesOutliveTheObjectButNotTheBody) {
    deletions = 0;
    arg::generic_reference handle(reinterpret_cast<void*>(0x10), &countingDeleter);
    handle.increment_strong_references();
    arg::generic_reference copy(handle);
    // The strong count belongs to the shared body: it is raised through one handle and lowered
    // through the other, and reaching zero runs the deleter.
    copy.decrement_strong_references();
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(handle.get(), nullptr);  // the body stays, without its object
    EXPECT_EQ(copy.get(), nullptr);

    // Without strong references the last handle runs the deleter.
    {
        arg::generic_reference only(reinterpret_cast<void*>(0x20), &countingDeleter);
        arg::generic_reference second(reinterpret_cast<void*>(0x30), &countingDeleter);
        // The count goes from 1 to 2 here. Both handles then share 0x20, which adds one deletion
        // at the end of the block, not two.
        second = only;  // the last handle of 0x30 goes
        EXPECT_EQ(deletions, 2);
        EXPECT_EQ(second.get(), reinterpret_cast<void*>(0x20));
    }
    EXPECT_EQ(deletions, 3);
}

TEST(CountedPtr, SwapAndOrder) {
    deletions = 0;
    {
        // Handles alone: the last one deletes the object.
        arg::typed_reference<Probe> first(new Probe(1));
        arg::typed_reference<Probe> second(new Probe(2));
        Probe* one = first.get();
        // std::less gives a consistent order for pointers to unrelated objects, which the plain <
        // operator does not guarantee.
        bool ordered = std::less<void*>()(first.get(), second.get());
        EXPECT_EQ(first.less(second), ordered);
        EXPECT_EQ(second.less(first), !ordered);
        EXPECT_FALSE(first.less(first));
        first.swap(second);
        EXPECT_EQ(second.get(), one);
        EXPECT_EQ(first->value, 2);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 2);
}

}  // namespace
