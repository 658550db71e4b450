#pragma once
// Leak makes an object that is never destroyed. It is for the rare process-wide service whose
// threads may still run while the process ends (the timer thread, the forking thread): a
// destructor run at exit would free what such a thread is using, and joining it could hang the
// exit. Everything else is owned and destroyed; a task that may outlive its owner holds shared
// ownership instead.

#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace brellox {

template <class T, class... A>
T& Leak(A&&... args) {
  T* p = new T(std::forward<A>(args)...);
#if defined(__SANITIZE_ADDRESS__)
  // Deliberate: the leak checker must not report it.
  __lsan_ignore_object(p);
#endif
  return *p;
}

}  // namespace brellox
