#pragma once
// Clean-up on every way out of a handler: runs its action when it goes.

namespace brellox::server {

template <class F>
struct deferred {
  F fn;
  ~deferred() { fn(); }
};
template <class F>
deferred(F) -> deferred<F>;

}  // namespace brellox::server
