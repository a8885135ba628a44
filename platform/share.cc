/*
 * Keeps one process-wide map from device and inode to the records of the opens registered for that
 * file. share_acquire compares a new open with each record under the mutex, then either appends
 * its own or refuses; the lease it returns carries the key and id by which release() finds that
 * record again. A counter of records that deny reading moves with the insertions and removals,
 * which lets share_allows_read skip the lock while it is zero.
 */
#include "platform/share.h"

#include <atomic>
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
  // Starts at 1 because id 0 marks a lease that holds nothing.
  std::uint64_t next_id = 1;
  // Registered opens that deny reading: while there are none, any read is allowed without the lock.
  std::atomic<std::size_t> denying_read{0};
};

// Never destroyed: files may still close while the process exits.
ShareTable& table() {
  static auto* t = new ShareTable;
  return *t;
}

// Checks both directions. A first open that reads and denies writing refuses a second that writes
// and denies nothing: b.write is set while a.shares_write is false.
bool agrees(const OpenRecord& a, const OpenRecord& b) {
  return (!a.read || b.shares_read) && (!a.write || b.shares_write) && (!b.read || a.shares_read) &&
         (!b.write || a.shares_write);
}

}  // namespace

ShareLease share_acquire(dev_t dev, ino_t ino, bool read, bool write, ShareMode share) {
  // kDenyWrite, for example, gives shares_read true and shares_write false.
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
  if (!rec.shares_read) t.denying_read.fetch_add(1, std::memory_order_relaxed);
  ShareLease lease;
  lease.dev_ = dev;
  lease.ino_ = ino;
  lease.id_ = rec.id;
  return lease;
}

// Zeroing the source's id turns its later release() into a no-op, so the record is removed once.
ShareLease::ShareLease(ShareLease&& other) noexcept
    : dev_(other.dev_), ino_(other.ino_), id_(std::exchange(other.id_, 0)) {}

ShareLease& ShareLease::operator=(ShareLease&& other) noexcept {
  if (this != &other) {
    // Must come before the fields are overwritten, or the old record could no longer be found.
    release();
    dev_ = other.dev_;
    ino_ = other.ino_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool share_allows_read(dev_t dev, ino_t ino) {
  ShareTable& t = table();
  if (t.denying_read.load(std::memory_order_acquire) == 0) return true;
  std::lock_guard lock(t.mutex);
  const auto it = t.opens.find(FileKey{dev, ino});
  if (it == t.opens.end()) return true;
  for (const OpenRecord& other : it->second) {
    // A reader that denies nothing can conflict only here; the other three tests of agrees() pass.
    if (!other.shares_read) return false;
  }
  return true;
}

void ShareLease::release() {
  if (id_ == 0) return;
  ShareTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.opens.find(FileKey{dev_, ino_});
  if (it != t.opens.end()) {
    auto& list = it->second;
    std::erase_if(list, [&](const OpenRecord& r) {
      if (r.id != id_) return false;
      if (!r.shares_read) t.denying_read.fetch_sub(1, std::memory_order_relaxed);
      return true;
    });
    // Erasing invalidates list, so this comes last.
    if (list.empty()) t.opens.erase(it);
  }
  id_ = 0;
}

}  // namespace vyx
