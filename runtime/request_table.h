// RequestTable: a table of a fixed number of entries (the request's variables, cookies, uploads) whose memory
// is taken a page at a time when an entry of that page is first written, so that a request pays only for
// the entries it uses. Entries never move once made.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace vyx {

template <class T, std::size_t N, std::size_t PageSize = 16>
class RequestTable {
 public:
  RequestTable() = default;
  ~RequestTable() {
    for (std::size_t p = 0; p < pages_end_; ++p) delete pages_[p];
  }
  RequestTable(const RequestTable&) = delete;
  RequestTable& operator=(const RequestTable&) = delete;

  static constexpr std::size_t size() { return N; }

  // The entry at i (below N), made with its page when that page is new.
  T& operator[](std::size_t i) {
    const std::size_t p = i / PageSize;
    if (!pages_[p]) {
      pages_[p] = new Page();
      pages_end_ = std::max(pages_end_, p + 1);
    }
    return (*pages_[p])[i % PageSize];
  }
  // The entry at i (below N); an entry of a page never made reads as a default one.
  const T& operator[](std::size_t i) const {
    const Page* page = pages_[i / PageSize];
    return page ? (*page)[i % PageSize] : empty();
  }

 private:
  using Page = std::array<T, PageSize>;
  static const T& empty() {
    static const T none{};
    return none;
  }
  // Owned; only pages below pages_end_ were ever made, so the end of a request that used few entries looks
  // at few pages instead of every one the table could have.
  std::array<Page*, (N + PageSize - 1) / PageSize> pages_{};
  std::size_t pages_end_ = 0;
};

}  // namespace vyx
