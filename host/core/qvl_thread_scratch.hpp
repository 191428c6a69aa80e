// Per-thread scratch objects that the C++ runtime need not register at a thread's exit (internal
// to the host). Every per-thread object with a destructor goes through here, never a thread_local:
// - A thread_local with a destructor is registered on its first use on each thread, and glibc aborts
//   the process when it cannot allocate that record; under an address-space limit a drawing
//   thread's first wide triangle would end the run with an abort instead of an error line.
// - On Windows (MinGW's emulated thread-local storage) a thread's thread_local block can be freed
//   before the destructors of the objects in it run, which then free pointers read from freed
//   memory: now and then a worker's end corrupts the heap and the run crashes.
// Each caller names a type of its own (a local struct), so that no two callers share one object.
#pragma once

#include <pthread.h>

#include <new>

namespace qvl {

// The calling thread's T, created (value-initialised) on its first use there and destroyed when
// the thread ends, through a thread key whose slot needs no allocation. Throws std::bad_alloc when
// it cannot be created.
template <class T>
T& thread_scratch() {
    struct key_holder {
        pthread_key_t key{};
        bool made = false;
        key_holder() {
            made = pthread_key_create(&key, [](void* p) { delete static_cast<T*>(p); }) == 0;
        }
    };
    static key_holder holder;
    thread_local T* mine = nullptr; // a plain pointer: nothing to register
    if (!mine) {
        T* made = new T();
        if (!holder.made || pthread_setspecific(holder.key, made) != 0) {
            delete made;
            throw std::bad_alloc();
        }
        mine = made;
    }
    return *mine;
}

} // namespace qvl
