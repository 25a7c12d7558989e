// An event name that its channel and the subscriptions spelled as it share:
// one copy for all of them, counted by its holders (the page's apartment
// alone touches them).
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <new>
#include <utility>

#include "events/ExactNameIndex.h"
#include "framework/Bstr.h"

namespace ctrevt {

class SharedName {
 public:
  SharedName() = default;
  SharedName(const SharedName& other) : m_shared(other.m_shared) {
    if (m_shared) ++m_shared->refs;
  }
  SharedName(SharedName&& other) noexcept : m_shared(std::exchange(other.m_shared, nullptr)) {}
  SharedName& operator=(SharedName other) noexcept {
    std::swap(m_shared, other.m_shared);
    return *this;
  }
  ~SharedName() {
    if (m_shared && --m_shared->refs == 0) delete m_shared;
  }

  // A copy that ends at the first NUL, as SysAllocString makes it; null for
  // null, and null when memory runs out.
  static SharedName CopyOf(BSTR text) {
    SharedName name;
    if (!text) return name;
    com::Bstr copy = com::Bstr::CopyOf(text);
    if (!copy.Get()) return name;
    name.m_shared = new (std::nothrow) Shared{1, std::move(copy)};
    return name;
  }

  BSTR Get() const { return m_shared ? m_shared->text.Get() : nullptr; }
  // Whether CopyOf(text) would give this very name.
  bool Spells(BSTR text) const { return text && Get() && ExactName(text) == ExactName(Get()); }

 private:
  struct Shared {
    unsigned long refs;
    com::Bstr text;
  };
  Shared* m_shared = nullptr;
};

}  // namespace ctrevt
