/*
 * Checks when and in which order base::UniqueHandle frees a raw handle as its owner is reset,
 * released, moved or destroyed. Both fake free functions append the pointer they get to one shared
 * list, so a test clears that list before it creates an owner and compares it after the owner's
 * scope has closed.
 */
#include "base/unique_handle.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

// What the fake library freed, in order.
std::vector<const int*>& freed() {
  static std::vector<const int*> list;
  return list;
}

// Like BIO_free: a result nobody reads.
int freeReturningInt(int* handle) {
  freed().push_back(handle);
  return 1;
}

// Like g_object_unref or dlclose: any handle as a void pointer.
void freeVoidPointer(void* handle) { freed().push_back(static_cast<const int*>(handle)); }

using IntHandle = base::UniqueHandle<int, freeReturningInt>;
using VoidHandle = base::UniqueHandle<int, freeVoidPointer>;

TEST(UniqueHandle, FreesItsHandleOnceUnlessHandedBack) {
  int first = 1, second = 2;
  struct Case {
    const char* name;
    std::function<void(IntHandle&)> act;
    std::vector<const int*> freed;  // by the time the owner is gone
  } cases[] = {
      {"nothing", [](IntHandle&) {}, {&first}},
      {"reset", [](IntHandle& h) { h.reset(); }, {&first}},
      {"reset to another", [&](IntHandle& h) { h.reset(&second); }, {&first, &second}},
      {"release", [](IntHandle& h) { static_cast<void>(h.release()); }, {}},
      {"moved out", [](IntHandle& h) { IntHandle other = std::move(h); }, {&first}},
      {"moved onto another",
       [&](IntHandle& h) {
         // The assignment frees &second at once. &first follows when other leaves the lambda, and
         // h is empty by then, which gives {&second, &first}.
         IntHandle other(&second);
         other = std::move(h);
       },
       {&second, &first}},
  };
  for (const auto& c : cases) {
    freed().clear();
    {
      // The inner scope ends h before the comparison, so a free in the destructor is in the list
      // too.
      IntHandle h(&first);
      c.act(h);
    }
    EXPECT_EQ(freed(), c.freed) << c.name;
  }
}

TEST(UniqueHandle, VoidPointerFreeServesAnyHandleType) {
  int value = 7;
  freed().clear();
  { VoidHandle h(&value); }
  EXPECT_EQ(freed(), std::vector<const int*>{&value});
}

}  // namespace
