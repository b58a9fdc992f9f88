#pragma once

// An owned handle of a C library, freed by that library's own function when
// its owner goes, so that every early return frees it and nothing frees it
// twice. File descriptors have base::UniqueFd.

#include <memory>

namespace base {

// The deleter of UniqueHandle: calls `Free` on a handle that is not null.
// A free function's result (BIO_free's int, curl_multi_cleanup's code) says
// nothing an owner that is going could act on, so it is dropped.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const noexcept {
    static_cast<void>(Free(handle));
  }
};

// Move-only owner of a `T*` freed with `Free`, e.g.
// `UniqueHandle<BIO, BIO_free>`. A function taking a void pointer (dlclose,
// g_object_unref, free) serves any T; a macro needs a lambda:
// `UniqueHandle<unsigned char, [](unsigned char* p) { OPENSSL_free(p); }>`.
template <typename T, auto Free>
using UniqueHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace base
