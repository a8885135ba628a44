// Fuzz target for the relay's streaming form reader: the first bytes choose the form, the read size, the
// sink's limits and how the announced length differs from the body; the rest is the body. The reader must
// stay within the announced length, hand the sink no more than the body held, and say how it ended truly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "programs/relay_form.h"

namespace {

using vyx::relay::FormRead;
using vyx::relay::Sent;

// Takes everything, within optional small limits, and checks the calls come in a sound order.
class CheckingSink : public vyx::relay::FormSink {
 public:
  CheckingSink(std::size_t holdable, std::size_t upload_limit)
      : holdable_(holdable), upload_left_(upload_limit) {}

  Sent form_var(std::string_view name, std::string_view text) override {
    if (in_upload_) __builtin_trap();
    var_bytes += name.size() + text.size();
    return Sent::kOk;
  }
  Sent upload_begin(std::string_view field, std::string_view client_file) override {
    if (in_upload_) __builtin_trap();
    in_upload_ = true;
    var_bytes += field.size() + client_file.size();
    return Sent::kOk;
  }
  Sent upload_content(std::string_view bytes) override {
    if (!in_upload_) __builtin_trap();
    if (bytes.size() > upload_left_) return Sent::kTooLarge;
    upload_left_ -= bytes.size();
    upload_bytes += bytes.size();
    return Sent::kOk;
  }
  Sent upload_end() override {
    if (!in_upload_) __builtin_trap();
    in_upload_ = false;
    return Sent::kOk;
  }
  std::size_t holdable() const override { return holdable_; }

  std::size_t var_bytes = 0, upload_bytes = 0;

 private:
  std::size_t holdable_, upload_left_;
  bool in_upload_ = false;
};

// The body as a descriptor read from its start; empty when the system refused one.
vyx::UniqueFd input_of(std::string_view bytes) {
  vyx::UniqueFd fd(::memfd_create("body", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

void check_headers(std::string_view text) {
  const std::uint64_t limit = vyx::relay::body_limit(false);
  const vyx::relay::Announced announced = vyx::relay::read_content_length(text.substr(0, 24), limit);
  if (announced.kind == vyx::relay::LengthKind::kLength && announced.bytes > limit) __builtin_trap();
  std::string boundary;
  if (vyx::relay::form_kind(text.substr(0, 200), boundary) == vyx::relay::FormKind::kMultipart &&
      boundary.empty())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t piece = data[1] % 64 + 1;
  const int delta = static_cast<std::int8_t>(data[2]) / 8;  // -16..15 bytes off the body's size
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  check_headers(body);

  const bool multipart = mode & 1;
  const std::size_t holdable = mode & 2 ? 24 : std::numeric_limits<std::size_t>::max();
  const std::size_t upload_limit = mode & 4 ? 16 : std::numeric_limits<std::size_t>::max();
  const std::uint64_t length =
      delta < 0 && static_cast<std::size_t>(-delta) > body.size() ? 0 : body.size() + delta;

  const vyx::UniqueFd fd = input_of(body);
  if (!fd) return 0;
  CheckingSink sink(holdable, upload_limit);
  vyx::relay::BodyInput in(fd.get(), length, piece);
  const FormRead read =
      multipart ? vyx::relay::read_multipart(in, "B", sink) : vyx::relay::read_urlencoded(in, sink);

  if (in.received() > length || in.received() > body.size()) __builtin_trap();
  if (sink.upload_bytes > in.received() || sink.var_bytes > in.received()) __builtin_trap();
  if (read == FormRead::kWhole && in.received() != length) __builtin_trap();
  if (read == FormRead::kCut && !in.cut_short()) __builtin_trap();
  if (read == FormRead::kSinkFailed) __builtin_trap();  // this sink never fails
  return 0;
}
