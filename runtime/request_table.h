// RequestTable: a table of a fixed number of entries (the request's variables, cookies, uploads) whose memory
// is taken a page at a time when an entry of that page is first written, so that a request pays only for
// the entries it uses. Entries never move once made.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace vyx {

template <class T, std::size_t N, std::size_t PageSize = 16>
class RequestTable {
 public:
  static constexpr std::size_t size() { return N; }

  // The entry at i (below N), made with its page when that page is new.
  T& operator[](std::size_t i) {
    std::unique_ptr<Page>& page = pages_[i / PageSize];
    if (!page) page = std::make_unique<Page>();
    return (*page)[i % PageSize];
  }
  // The entry at i (below N); an entry of a page never made reads as a default one.
  const T& operator[](std::size_t i) const {
    const std::unique_ptr<Page>& page = pages_[i / PageSize];
    return page ? (*page)[i % PageSize] : empty();
  }

 private:
  using Page = std::array<T, PageSize>;
  static const T& empty() {
    static const T none{};
    return none;
  }
  std::array<std::unique_ptr<Page>, (N + PageSize - 1) / PageSize> pages_{};
};

}  // namespace vyx
