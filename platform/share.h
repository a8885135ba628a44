// The share table: which opens of a file deny reading or writing to later opens, checked the way the Windows
// runtime does for shared-mode opens. One in-process table keyed by device and inode.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vyx {

// What an open lets later opens of the same file do.
enum class ShareMode { kDenyNone, kDenyRead, kDenyWrite, kDenyReadWrite };

// One registered open; the registration ends when the lease goes. Move-only.
class ShareLease {
 public:
  ShareLease() = default;
  ~ShareLease() { release(); }
  ShareLease(ShareLease&& other) noexcept;
  ShareLease& operator=(ShareLease&& other) noexcept;
  ShareLease(const ShareLease&) = delete;
  ShareLease& operator=(const ShareLease&) = delete;

  bool held() const { return id_ != 0; }
  void release();

 private:
  friend ShareLease share_acquire(dev_t, ino_t, bool, bool, ShareMode);
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t id_ = 0;
};

// Registers an open with the given access and share mode when it agrees with every open of the file already
// registered: the new access must be shared by all of them, and each of their accesses shared by the new one.
// Refused: a lease that is not held, errno EACCES.
ShareLease share_acquire(dev_t dev, ino_t ino, bool read, bool write, ShareMode share);

// Whether an open for reading that denies nothing would be let in now (share_acquire's answer without
// registering it). Takes no lock while no open denies reading.
bool share_allows_read(dev_t dev, ino_t ino);

}  // namespace vyx
