#include "platform/share.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyx {
namespace {

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(k.dev));
  }
};

struct OpenRecord {
  std::uint64_t id;
  bool read, write;                // access of the open
  bool shares_read, shares_write;  // what it lets other opens do
};

struct ShareTable {
  std::mutex mutex;
  std::unordered_map<FileKey, std::vector<OpenRecord>, FileKeyHash> opens;
  std::uint64_t next_id = 1;
};

// Never destroyed: files may still close while the process exits.
ShareTable& table() {
  static auto* t = new ShareTable;
  return *t;
}

bool agrees(const OpenRecord& a, const OpenRecord& b) {
  return (!a.read || b.shares_read) && (!a.write || b.shares_write) && (!b.read || a.shares_read) &&
         (!b.write || a.shares_write);
}

}  // namespace

ShareLease share_acquire(dev_t dev, ino_t ino, bool read, bool write, ShareMode share) {
  OpenRecord rec{0, read, write, share == ShareMode::kDenyNone || share == ShareMode::kDenyWrite,
                 share == ShareMode::kDenyNone || share == ShareMode::kDenyRead};
  ShareTable& t = table();
  std::lock_guard lock(t.mutex);
  auto& list = t.opens[FileKey{dev, ino}];
  for (const OpenRecord& other : list) {
    if (!agrees(rec, other)) {
      errno = EACCES;
      return {};
    }
  }
  rec.id = t.next_id++;
  list.push_back(rec);
  ShareLease lease;
  lease.dev_ = dev;
  lease.ino_ = ino;
  lease.id_ = rec.id;
  return lease;
}

ShareLease::ShareLease(ShareLease&& other) noexcept
    : dev_(other.dev_), ino_(other.ino_), id_(std::exchange(other.id_, 0)) {}

ShareLease& ShareLease::operator=(ShareLease&& other) noexcept {
  if (this != &other) {
    release();
    dev_ = other.dev_;
    ino_ = other.ino_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ShareLease::release() {
  if (id_ == 0) return;
  ShareTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.opens.find(FileKey{dev_, ino_});
  if (it != t.opens.end()) {
    auto& list = it->second;
    std::erase_if(list, [&](const OpenRecord& r) { return r.id == id_; });
    if (list.empty()) t.opens.erase(it);
  }
  id_ = 0;
}

}  // namespace vyx
