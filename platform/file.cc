/*
 * Implements a buffered file with stdio-like calls, text translation, pushed-back bytes and a
 * share lease. One buffer serves both directions: start_reading and start_writing switch it over
 * and bring the descriptor's offset in line first, so callers may mix reads and writes freely.
 * Reads pass through pushback, then the buffer, then the descriptor; writes gather in the buffer
 * until it is full, or until a flush, a seek or close sends them out. A failed write is remembered
 * and comes back from close, so a caller who checks only close still learns of it.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace vyx {
namespace {

constexpr std::size_t kBufferSize = 16 * 1024;
constexpr std::size_t kMaxPushback = 16;
constexpr char kCtrlZ = 0x1A;

// Truncation is a flag of its own and not O_TRUNC, because it has to wait until the share lease is
// held.
struct OpenMode {
  int flags = 0;
  bool read = false, write = false, truncate = false, text = true, ctrl_z = false;
};

// "r", "w" or "a", then each of '+', 't' or 'b', and 'z' at most once; 't' and 'b' exclude each other, and
// 'z' needs text mode.
std::optional<OpenMode> parse_mode(std::string_view mode) {
  if (mode.empty()) return std::nullopt;
  OpenMode m;
  switch (mode[0]) {
    case 'r':
      m.flags = O_RDONLY, m.read = true;
      break;
    case 'w':
      m.flags = O_WRONLY | O_CREAT, m.write = m.truncate = true;
      break;
    case 'a':
      m.flags = O_WRONLY | O_CREAT | O_APPEND, m.write = true;
      break;
    default:
      return std::nullopt;
  }
  bool plus = false, kind = false, z = false;
  for (char c : mode.substr(1)) {
    // Picks the flag that records this letter. 't' and 'b' share one, so "rtb" is refused just
    // like "rtt".
    bool* seen = c == '+' ? &plus : (c == 't' || c == 'b') ? &kind : c == 'z' ? &z : nullptr;
    if (seen == nullptr || *seen) return std::nullopt;
    *seen = true;
    if (c == 'b') m.text = false;
  }
  if (z && !m.text) return std::nullopt;
  m.ctrl_z = z;
  // Only the access bits are replaced: "a+" keeps O_CREAT and O_APPEND, and "w+" still truncates.
  if (plus) m.flags = (m.flags & ~O_ACCMODE) | O_RDWR, m.read = m.write = true;
  return m;
}

ssize_t read_some(int fd, char* data, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, data, size);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// While reading, the descriptor's offset is buf_off + len, ahead of the reader at buf_off + pos.
// Code that moves the descriptor must restore this or leave the reading state, or the next fill
// loads bytes from the wrong place.
struct File::State {
  enum class Io { kIdle, kReading, kWriting };

  UniqueFd fd;
  ShareLease lease;
  bool text = true, append = false, can_read = false, can_write = false, stop_at_ctrl_z = false;
  bool at_eof = false, failed = false;
  int write_error = 0;  // errno of the first write that failed: the file then lacks bytes given to it
  Io io = Io::kIdle;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBufferSize);
  // Reading: buf[0, len) holds the file's bytes from offset buf_off, pos is the next one.
  // Writing: buf[0, len) holds bytes not yet written.
  std::size_t len = 0, pos = 0;
  std::int64_t buf_off = 0;
  std::string pushback;  // pushed-back bytes, the last one is read first

  bool fail() {
    failed = true;
    return false;
  }

  bool write_failed() {
    // Keeps the first error, and EIO when errno tells nothing, so that a recorded failure is never
    // 0.
    if (write_error == 0) write_error = errno != 0 ? errno : EIO;
    return fail();
  }

  bool flush_pending() {
    if (io != Io::kWriting || len == 0) return true;
    const bool ok = write_file_bytes(fd.get(), std::string_view(buf.get(), len));
    // Emptied after a failure too: the bytes are lost and not tried again, and write_error is what
    // remains of them.
    len = 0;
    return ok || write_failed();
  }

  // The offset of the next byte a read would give, not counting pushed-back bytes.
  std::int64_t raw_position() {
    if (io == Io::kReading) return buf_off + static_cast<std::int64_t>(pos);
    // Pending bytes go out first, because the descriptor's offset does not count them yet.
    if (io == Io::kWriting && !flush_pending()) return -1;
    return ::lseek(fd.get(), 0, SEEK_CUR);
  }

  bool start_reading() {
    if (io == Io::kReading) return true;
    if (!can_read) {
      errno = EBADF;
      return fail();
    }
    // Coming from writing, this also flushes, so the reads see what was just written.
    const std::int64_t at = raw_position();
    if (at < 0) return fail();
    io = Io::kReading;
    buf_off = at;
    len = pos = 0;
    return true;
  }

  bool start_writing() {
    if (io == Io::kWriting) return true;
    if (!can_write) {
      errno = EBADF;
      return fail();
    }
    // Bytes read ahead are given back: the next write lands where the reader stands.
    if (io == Io::kReading && ::lseek(fd.get(), buf_off + static_cast<std::int64_t>(pos), SEEK_SET) < 0) {
      return fail();
    }
    pushback.clear();
    io = Io::kWriting;
    len = 0;
    return true;
  }

  // Reading: makes at least one byte available; false at the end of the file or on failure.
  bool fill() {
    if (pos < len) return true;
    // Moves on by the whole used-up buffer, which keeps buf_off equal to the offset the next read
    // starts from.
    buf_off += static_cast<std::int64_t>(len);
    len = pos = 0;
    const ssize_t n = read_some(fd.get(), buf.get(), kBufferSize);
    if (n < 0) return fail();
    len = static_cast<std::size_t>(n);
    return n > 0;
  }

  // The cast keeps byte 0xFF at 255 instead of a negative number that could pass for the end of
  // the file.
  int peek() { return fill() ? static_cast<unsigned char>(buf[pos]) : kEof; }

  int get_byte() {
    const int c = peek();
    if (c == kEof) {
      at_eof = true;
      return kEof;
    }
    ++pos;
    if (!text) return c;
    if (c == kCtrlZ && stop_at_ctrl_z) {
      --pos;  // stays at the Ctrl-Z, so every later read ends there too
      at_eof = true;
      return kEof;
    }
    // A CR and LF become one LF, and a lone CR is kept. The peek may refill the buffer, so a pair
    // split between two reads is still joined; c already holds the CR by then.
    if (c == '\r' && peek() == '\n') {
      ++pos;
      return '\n';
    }
    return c;
  }

  std::size_t read_binary(char* out, std::size_t want) {
    std::size_t done = 0;
    while (done < want) {
      if (pos == len && want - done >= kBufferSize) {  // large reads skip the buffer
        // The buffer is used up here, so it is counted into buf_off and emptied before the
        // descriptor moves on past it.
        buf_off += static_cast<std::int64_t>(len);
        len = pos = 0;
        const ssize_t n = read_some(fd.get(), out + done, want - done);
        if (n <= 0) {
          if (n < 0) fail();
          at_eof = n == 0;
          return done;
        }
        buf_off += n;
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (!fill()) {
        // fill gives false both at the end and on failure; failed tells the two apart.
        at_eof = !failed;
        return done;
      }
      const std::size_t n = std::min(len - pos, want - done);
      std::memcpy(out + done, buf.get() + pos, n);
      pos += n;
      done += n;
    }
    return done;
  }

  // Copies runs without CR (or Ctrl-Z) in one move; only those bytes take the slow path.
  std::size_t read_text(char* out, std::size_t want) {
    std::size_t done = 0;
    while (done < want) {
      if (!fill()) {
        at_eof = !failed;
        return done;
      }
      const char* start = buf.get() + pos;
      std::size_t run = std::min(len - pos, want - done);
      // The run is cut at the first CR, then at a Ctrl-Z before it, so it holds only bytes that
      // need no translation.
      if (const void* cr = std::memchr(start, '\r', run)) run = static_cast<const char*>(cr) - start;
      if (stop_at_ctrl_z) {
        if (const void* z = std::memchr(start, kCtrlZ, run)) run = static_cast<const char*>(z) - start;
      }
      std::memcpy(out + done, start, run);
      pos += run;
      done += run;
      // Bytes left in both the buffer and the request mean the run stopped at a special byte. For
      // "a\r\nb" the run is "a", get_byte gives the LF, and the next round copies "b".
      if (done < want && pos < len) {
        const int c = get_byte();
        if (c == kEof) return done;
        out[done++] = static_cast<char>(c);
      }
    }
    return done;
  }

  bool put(const char* data, std::size_t size) {
    while (size > 0) {
      if (len == kBufferSize && !flush_pending()) return false;
      // A large piece goes straight out only when nothing is buffered; otherwise it would overtake
      // earlier bytes. A partly filled buffer is first topped up and flushed.
      if (len == 0 && size >= kBufferSize)
        return write_file_bytes(fd.get(), std::string_view(data, size)) || write_failed();
      const std::size_t n = std::min(kBufferSize - len, size);
      std::memcpy(buf.get() + len, data, n);
      len += n;
      data += n;
      size -= n;
    }
    return true;
  }

  // Returns how many input bytes were taken before a failure (all of them on success).
  std::size_t write_bytes(const char* data, std::size_t size) {
    if (!text) return put(data, size) ? size : 0;
    std::size_t done = 0;
    while (done < size) {
      // Each LF is stored as CR LF but counted as one input byte: "a\nb" returns 3 and stores 4
      // bytes.
      const void* lf = std::memchr(data + done, '\n', size - done);
      const std::size_t run = lf ? static_cast<const char*>(lf) - (data + done) : size - done;
      if (!put(data + done, run)) return done;
      done += run;
      if (lf) {
        if (!put("\r\n", 2)) return done;
        ++done;
      }
    }
    return done;
  }
};

File::File() = default;
File::~File() {
  // The result of close is dropped here, so a caller who needs to know of a failed write calls
  // close first.
  close();
}
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The file held until now is flushed and closed before the other's state replaces it.
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}

// Every early return gives a closed File, and the descriptor and lease taken so far are released
// by their owners.
File File::open(std::string_view path, std::string_view mode, ShareMode share, FileKind kind) {
  File file;
  const std::optional<OpenMode> m = parse_mode(mode);
  if (!m) {
    errno = EINVAL;
    return file;
  }
  struct stat st {};
  UniqueFd fd = open_without_waiting(native_path(path), m->flags, kind, st);
  if (!fd) return file;
  ShareLease lease = share_acquire(st.st_dev, st.st_ino, m->read, m->write, share);
  if (!lease.held()) return file;
  // Truncated only now: an open that another open denies writing leaves the file as it was.
  if (m->truncate && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return file;
  auto s = std::make_unique<State>();
  s->fd = std::move(fd);
  s->lease = std::move(lease);
  s->text = m->text;
  s->stop_at_ctrl_z = m->ctrl_z;
  s->append = (m->flags & O_APPEND) != 0;
  s->can_read = m->read;
  s->can_write = m->write;
  file.s_ = std::move(s);
  return file;
}

bool File::is_open() const {
  return s_ != nullptr;
}

int File::getc() {
  if (!s_) return kEof;
  if (!s_->pushback.empty()) {
    // Returned as it was pushed back, without text translation and without touching the buffer.
    const int c = static_cast<unsigned char>(s_->pushback.back());
    s_->pushback.pop_back();
    return c;
  }
  if (!s_->start_reading()) return kEof;
  return s_->get_byte();
}

int File::ungetc(int c) {
  if (!s_ || c == kEof || s_->pushback.size() >= kMaxPushback) return kEof;
  if (s_->io == State::Io::kWriting) {  // the next write starts afresh and drops what was pushed back
    if (!s_->flush_pending()) return kEof;
    s_->io = State::Io::kIdle;
  }
  s_->pushback.push_back(static_cast<char>(c));
  // A byte can be read again, so the end is no longer reached.
  s_->at_eof = false;
  return static_cast<unsigned char>(c);
}

std::size_t File::read(void* buffer, std::size_t size, std::size_t count) {
  if (!s_ || size == 0 || count == 0) return 0;
  // A product that would overflow is replaced by the largest multiple of size that fits.
  const std::size_t want = count > SIZE_MAX / size ? SIZE_MAX / size * size : size * count;
  char* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < want && !s_->pushback.empty()) {
    out[done++] = s_->pushback.back();
    s_->pushback.pop_back();
  }
  if (done < want && s_->start_reading()) {
    done += s_->text ? s_->read_text(out + done, want - done) : s_->read_binary(out + done, want - done);
  }
  // Whole elements only: 10 bytes read with size 4 give 2, though all 10 are consumed.
  return done / size;
}

std::size_t File::write(const void* buffer, std::size_t size, std::size_t count) {
  if (!s_ || size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) count = SIZE_MAX / size;
  if (!s_->start_writing()) return 0;
  return s_->write_bytes(static_cast<const char*>(buffer), size * count) / size;
}

int File::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vprintf(format, args);
  va_end(args);
  return n;
}

int File::vprintf(const char* format, va_list args) {
  if (!s_) return -1;
  va_list again;
  // The first vsnprintf uses up args, and a second pass is needed when the text does not fit in
  // small.
  va_copy(again, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  const char* text = small;
  std::string big;
  // n leaves out the terminator, so 511 characters still fit and 512 take the second pass.
  if (n >= 0 && static_cast<std::size_t>(n) >= sizeof small) {
    big.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    text = big.data();
  }
  va_end(again);
  if (n < 0) return -1;
  return write(text, 1, static_cast<std::size_t>(n)) == static_cast<std::size_t>(n) ? n : -1;
}

int File::seek(std::int64_t offset, SeekFrom from) {
  if (!s_) return -1;
  State& s = *s_;
  if (s.io == State::Io::kWriting && !s.flush_pending()) return -1;
  std::int64_t target;
  if (from == SeekFrom::kEnd) {
    const off_t end = ::lseek(s.fd.get(), 0, SEEK_END);
    if (end < 0) return -1;
    // The descriptor has moved to the end, so the read-ahead no longer matches it and is given up.
    s.io = State::Io::kIdle;
    target = end + offset;
  } else if (from == SeekFrom::kCurrent) {
    const std::int64_t here = s.raw_position();
    if (here < 0) return -1;
    // Pushed-back bytes count as unread: at 10 with two pushed back, a seek by 0 goes to 8.
    target = here - static_cast<std::int64_t>(s.pushback.size()) + offset;
  } else {
    target = offset;
  }
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  s.pushback.clear();
  s.at_eof = false;
  // A seek inside the bytes already read keeps them.
  if (s.io == State::Io::kReading && target >= s.buf_off &&
      target <= s.buf_off + static_cast<std::int64_t>(s.len)) {
    // With buf_off 100 and 50 bytes held, a seek to 120 only sets pos to 20. The end itself, 150,
    // is allowed, and the next fill reads on from there.
    s.pos = static_cast<std::size_t>(target - s.buf_off);
    return 0;
  }
  s.io = State::Io::kIdle;
  return ::lseek(s.fd.get(), target, SEEK_SET) < 0 ? -1 : 0;
}

std::int64_t File::tell() {
  if (!s_) return -1;
  State& s = *s_;
  std::int64_t at;
  // Adds the pending bytes without flushing them. In append mode the descriptor's offset does not
  // tell where they will land, so that case flushes through raw_position.
  if (s.io == State::Io::kWriting && !s.append) {
    at = ::lseek(s.fd.get(), 0, SEEK_CUR);
    if (at >= 0) at += static_cast<std::int64_t>(s.len);
  } else {
    at = s.raw_position();
  }
  if (at < 0) return -1;
  return std::max<std::int64_t>(0, at - static_cast<std::int64_t>(s.pushback.size()));
}

std::int64_t File::length() {
  if (!s_) return -1;
  // Without the flush, fstat would leave out the bytes still buffered.
  if (s_->io == State::Io::kWriting && !s_->flush_pending()) return -1;
  struct stat st {};
  return ::fstat(s_->fd.get(), &st) == 0 ? st.st_size : -1;
}

int File::flush() {
  if (!s_) return kEof;
  State& s = *s_;
  if (s.io == State::Io::kWriting) return s.flush_pending() ? 0 : kEof;
  if (s.io == State::Io::kReading) {  // drops the read-ahead; the file position stays where the reader is
    const std::int64_t at = s.raw_position();
    s.io = State::Io::kIdle;
    if (::lseek(s.fd.get(), at, SEEK_SET) < 0) return kEof;
  }
  return 0;
}

int File::close() {
  if (!s_) return kEof;
  // The result is not needed: a failure is kept in write_error, read on the next line before the
  // state is destroyed.
  s_->flush_pending();
  int error = s_->write_error;
  // Taken out of its owner so that it is closed once, by close_file_fd, whose failure can then be
  // reported. An earlier write error takes precedence.
  const int fd = s_->fd.release();
  s_.reset();  // releases the share entry
  if (close_file_fd(fd) != 0 && error == 0) error = errno;
  if (error == 0) return 0;
  errno = error;
  return kEof;
}

bool File::same_file(const File& other) const {
  struct stat a {
  }, b{};
  if (!s_ || !other.s_ || ::fstat(s_->fd.get(), &a) != 0 || ::fstat(other.s_->fd.get(), &b) != 0)
    return false;
  // Compares device and inode, so two names or two opens of one file count as the same.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int File::truncate() {
  if (!s_ || !s_->can_write) {
    errno = EBADF;
    return -1;
  }
  // Pending bytes go out before the cut; written later, they would reappear in the emptied file.
  // The descriptor's offset is not moved.
  if (!s_->flush_pending()) return -1;
  return ::ftruncate(s_->fd.get(), 0);
}

bool File::eof() const {
  return s_ && s_->at_eof;
}
bool File::error() const {
  return s_ && s_->failed;
}
int File::write_error() const {
  return s_ ? s_->write_error : 0;
}
void File::set_stop_at_ctrl_z(bool stop) {
  if (s_) s_->stop_at_ctrl_z = stop;
}
// The File still owns the descriptor, and its offset may be ahead of the reader or behind buffered
// writes.
int File::fd() const {
  return s_ ? s_->fd.get() : -1;
}

}  // namespace vyx
