/*
 * Keeps the handle and strong counts and runs the deleter. It can run twice for one body, from the
 * last strong reference and from the last handle, but the second time it gets a null pointer,
 * whose deletion does nothing.
 */
#include "generic/counted_ptr.h"

#include <functional>
#include <new>

namespace arg {

generic_reference::generic_reference(void* object, deleter_type deleter)
    : body_(new (std::nothrow) counted_ptr_body{object, 1, 0, deleter}) {
    if (!body_) {
        deleter(object);
        throw std::bad_alloc();
    }
}

generic_reference::generic_reference(const generic_reference& other) : body_(other.body_) { ++body_->handles; }

generic_reference& generic_reference::operator=(const generic_reference& other) {
    // Counted up before the release, so self-assignment goes 1, 2, 1 and never frees the body.
    ++other.body_->handles;
    release_handle();
    body_ = other.body_;
    return *this;
}

generic_reference::~generic_reference() { release_handle(); }

void generic_reference::release_handle() {
    if (--body_->handles > 0) return;
    body_->deleter(body_->object);
    delete body_;
    body_ = nullptr;
}

void generic_reference::swap(generic_reference& other) {
    counted_ptr_body* mine = body_;
    body_ = other.body_;
    other.body_ = mine;
}

void* generic_reference::get() const { return body_->object; }

bool generic_reference::less(const generic_reference& other) const { return std::less<void*>()(get(), other.get()); }

void generic_reference::increment_strong_references() { ++body_->strong; }

void generic_reference::decrement_strong_references() {
    if (--body_->strong > 0) return;
    void* object = body_->object;
    // Cleared before the deleter runs, so get() gives null from here on and release_handle does
    // not delete the object again.
    body_->object = nullptr;
    body_->deleter(object);
}

}  // namespace arg
