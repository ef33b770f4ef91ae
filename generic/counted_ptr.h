// Counted references: handles share one body that holds the object, a
// handle count, a strong count and a deleter. The last strong reference
// deletes the object; the last handle frees the body. counted_ptr<T> is the
// owning form behind Message. Single-threaded: the counts are plain ints.
#pragma once

#include <cstddef>

namespace arg {

class generic_reference {
public:
    typedef void (*deleter_type)(void*);

    struct counted_ptr_body {
        void* object;
        int handles;
        int strong;
        deleter_type deleter;
    };

    // A new body (handles 1, strong 0). When the body cannot be allocated
    // the deleter runs on object and the failure propagates.
    generic_reference(void* object, deleter_type deleter);
    generic_reference(const generic_reference& other);
    generic_reference& operator=(const generic_reference& other);
    ~generic_reference();

    void swap(generic_reference& other);
    void* get() const;
    bool less(const generic_reference& other) const;

    void increment_strong_references();
    // The last strong reference deletes the object; the body stays.
    void decrement_strong_references();

private:
    void release_handle();
    counted_ptr_body* body_;
};

template <class T> class typed_reference : public generic_reference {
public:
    explicit typed_reference(T* object = nullptr) : generic_reference(object, &do_delete) {}
    T* get() const { return static_cast<T*>(generic_reference::get()); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    static void do_delete(void* object) { delete static_cast<T*>(object); }
};

template <class T> class counted_ptr : public typed_reference<T> {
public:
    explicit counted_ptr(T* object = nullptr) : typed_reference<T>(object) { this->increment_strong_references(); }
    counted_ptr(const counted_ptr& other) : typed_reference<T>(other) { this->increment_strong_references(); }
    counted_ptr& operator=(const counted_ptr& other) {
        const_cast<counted_ptr&>(other).increment_strong_references();
        this->decrement_strong_references();
        typed_reference<T>::operator=(other);
        return *this;
    }
    ~counted_ptr() { this->decrement_strong_references(); }
};

}  // namespace arg
