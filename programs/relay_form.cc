#include "programs/relay_form.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace vyx::relay {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

FormRead form_read(Sent sent) {
  return sent == Sent::kTooLarge ? FormRead::kTooLarge : FormRead::kSinkFailed;
}

// Decodes a run of URL-encoded text, appending to `out`: the whole run when it is `whole`, else up to a '%'
// whose two digits have not come yet. The bytes taken.
std::size_t decode_some(std::string_view text, bool whole, std::string& out) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (i + 2 >= text.size() && !whole) {
      break;
    } else {
      out += '%';
    }
  }
  return i;
}

// Reads a URL-encoded body, giving each variable's name and text to the sink decoded as they arrive: only
// what may still be an escape is held.
class UrlEncodedReader {
 public:
  UrlEncodedReader(BodyInput& in, FormSink& sink) : in_(in), sink_(sink) {}

  FormRead run() {
    std::string window;
    for (bool more = true; more;) {
      more = in_.read_more(window);
      if (!more && in_.cut_short()) return FormRead::kCut;
      std::size_t at = 0;
      while (at < window.size()) {
        const Sent sent = step(window, at, !more);
        if (sent != Sent::kOk) return form_read(sent);
        if (held_) break;
      }
      window.erase(0, at);
    }
    Sent sent = where_ == In::kName ? sink_.var_value() : Sent::kOk;
    if (sent == Sent::kOk && where_ != In::kBetween) sent = sink_.var_end();
    return sent == Sent::kOk ? FormRead::kWhole : form_read(sent);
  }

 private:
  enum class In { kBetween, kName, kText };

  // Takes the window's bytes from `at` up to the next separator and the separator itself; held_ when the rest
  // of the window must wait for more of the body.
  Sent step(std::string_view window, std::size_t& at, bool last) {
    held_ = false;
    if (where_ == In::kBetween) {
      if (window[at] == '&') {  // an empty piece
        ++at;
        return Sent::kOk;
      }
      where_ = In::kName;
      if (const Sent sent = sink_.var_begin(); sent != Sent::kOk) return sent;
    }
    const std::size_t end = window.find_first_of(where_ == In::kName ? "&=" : "&", at);
    const std::string_view run = window.substr(at, end == std::string_view::npos ? end : end - at);
    decoded_.clear();
    at += decode_some(run, end != std::string_view::npos || last, decoded_);
    if (const Sent sent = decoded_.empty() ? Sent::kOk : sink_.var_bytes(decoded_); sent != Sent::kOk)
      return sent;
    if (end == std::string_view::npos) {
      held_ = at < window.size();
      return Sent::kOk;
    }
    return separator(window[at++]);
  }

  Sent separator(char c) {
    const In was = where_;
    where_ = c == '=' ? In::kText : In::kBetween;
    const Sent sent = was == In::kName ? sink_.var_value() : Sent::kOk;
    return sent == Sent::kOk && c == '&' ? sink_.var_end() : sent;
  }

  BodyInput& in_;
  FormSink& sink_;
  In where_ = In::kBetween;
  bool held_ = false;
  std::string decoded_;
};

// What a part's headers say of it.
struct PartHeaders {
  std::string name, filename;
  bool has_file = false;
};

PartHeaders read_part_headers(std::string_view headers) {
  PartHeaders part;
  std::size_t line_at = 0;
  while (line_at <= headers.size()) {
    const std::size_t eol = headers.find("\r\n", line_at);
    const std::string_view line = headers.substr(line_at, eol - line_at);
    if (starts_with_nocase(line, "content-disposition:")) {
      header_param(line, "name", part.name);
      part.has_file = header_param(line, "filename", part.filename);
    }
    if (eol == std::string_view::npos) break;
    line_at = eol + 2;
  }
  return part;
}

// Reads a multipart body through a window that holds only what is still to be looked at.
class MultipartReader {
 public:
  MultipartReader(BodyInput& in, std::string_view boundary, FormSink& sink)
      : in_(in), delimiter_("--" + std::string(boundary)), part_end_("\r\n" + delimiter_), sink_(sink) {}

  FormRead run() {
    // The preamble before the first delimiter is dropped as it comes.
    if (!pass_until(delimiter_, Pass::kDrop)) return finish();
    for (;;) {
      drop(delimiter_.size());
      while (window_.size() < 2 && in_.read_more(window_)) {
      }
      if (window_.compare(0, 2, "--") == 0) return finish();  // the closing delimiter
      std::size_t headers_begin, headers_end;
      if (!hold_until("\r\n", 0, headers_begin) || !hold_until("\r\n\r\n", headers_begin, headers_end))
        return failed_ ? failed_read_ : finish();
      const PartHeaders part = read_part_headers(
          headers_end > headers_begin
              ? std::string_view(window_).substr(headers_begin + 2, headers_end - headers_begin - 2)
              : std::string_view());
      drop(headers_end + 4);
      if (const FormRead content = read_content(part); content != FormRead::kWhole) return content;
      drop(2);  // the line break before the next delimiter
    }
  }

 private:
  // The content of one part, up to the line break before the next delimiter, which stays in the window.
  FormRead read_content(const PartHeaders& part) {
    if (part.has_file && !part.filename.empty()) {
      if (const Sent sent = sink_.upload_begin(part.name, part.filename); sent != Sent::kOk)
        return form_read(sent);
      if (!pass_until(part_end_, Pass::kUpload)) return failed_ ? failed_read_ : cut(FormRead::kUploadCut);
      const Sent sent = sink_.upload_end();
      return sent == Sent::kOk ? FormRead::kWhole : form_read(sent);
    }
    if (part.has_file) {  // a file field left empty: no upload, and no variable either
      return pass_until(part_end_, Pass::kDrop) ? FormRead::kWhole : finish();
    }
    // A field's text goes to the sink as it arrives; a field the body ends inside is none.
    Sent sent = sink_.var_begin();
    if (sent == Sent::kOk) sent = sink_.var_bytes(part.name);
    if (sent == Sent::kOk) sent = sink_.var_value();
    if (sent != Sent::kOk) return form_read(sent);
    if (!pass_until(part_end_, Pass::kField)) {
      if (failed_) return failed_read_;
      sink_.var_drop();
      return finish();
    }
    sent = sink_.var_end();
    return sent == Sent::kOk ? FormRead::kWhole : form_read(sent);
  }

  // Reads until `what` is in the window, holding everything from its start; false at the body's end or when
  // the window passes what the sink can take (failed_ then).
  bool hold_until(std::string_view what, std::size_t from, std::size_t& at) {
    std::size_t searched = from;
    for (;;) {
      at = window_.find(what, searched);
      if (at != std::string::npos && at <= sink_.holdable()) return true;
      searched = std::max(from, window_.size() - std::min(window_.size(), what.size() - 1));
      if (at != std::string::npos || searched > sink_.holdable()) {
        failed_ = true;
        failed_read_ = FormRead::kTooLarge;
        return false;
      }
      if (!in_.read_more(window_)) return false;
    }
  }

  // Where the bytes before a delimiter go.
  enum class Pass { kDrop, kUpload, kField };

  Sent pass(Pass to, std::string_view bytes) {
    switch (to) {
      case Pass::kUpload:
        return sink_.upload_content(bytes);
      case Pass::kField:
        return sink_.var_bytes(bytes);
      case Pass::kDrop:
        break;
    }
    return Sent::kOk;
  }

  // Reads until `what` is at the window's start, passing the bytes before it on (or dropping them): only what
  // could begin `what` is held. False at the body's end or when the sink refused them (failed_ then).
  bool pass_until(std::string_view what, Pass to) {
    for (;;) {
      const std::size_t at = window_.find(what);
      const std::size_t done =
          at != std::string::npos ? at : window_.size() - std::min(window_.size(), what.size() - 1);
      if (done > 0) {
        if (const Sent sent = pass(to, std::string_view(window_).substr(0, done)); sent != Sent::kOk) {
          failed_ = true;
          failed_read_ = form_read(sent);
          return false;
        }
      }
      drop(done);
      if (at != std::string::npos) return true;
      if (!in_.read_more(window_)) return false;
    }
  }

  void drop(std::size_t n) { window_.erase(0, n); }

  FormRead cut(FormRead otherwise) const { return in_.cut_short() ? FormRead::kCut : otherwise; }

  // The parts so far are the form; the rest of the body is read only to see that it is whole.
  FormRead finish() { return in_.drain() ? FormRead::kWhole : FormRead::kCut; }

  BodyInput& in_;
  const std::string delimiter_, part_end_;
  FormSink& sink_;
  std::string window_;
  bool failed_ = false;
  FormRead failed_read_ = FormRead::kWhole;
};

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decode_some(text, true, out);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(url_decode(piece), "");
    } else {
      pairs.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

bool header_param(std::string_view header, std::string_view param, std::string& out) {
  std::size_t at = 0;
  while ((at = header.find(';', at)) != std::string_view::npos) {
    std::string_view rest = trim(header.substr(at + 1));
    ++at;
    if (!starts_with_nocase(rest, param) || rest.size() <= param.size() || rest[param.size()] != '=')
      continue;
    rest.remove_prefix(param.size() + 1);
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      out = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      out = std::string(trim(rest.substr(0, rest.find(';'))));
    }
    return true;
  }
  return false;
}

FormKind form_kind(std::string_view content_type, std::string& boundary) {
  if (starts_with_nocase(content_type, "application/x-www-form-urlencoded")) return FormKind::kUrlEncoded;
  if (starts_with_nocase(content_type, "multipart/form-data") &&
      header_param(content_type, "boundary", boundary) && !boundary.empty())
    return FormKind::kMultipart;
  return FormKind::kNone;
}

Announced read_content_length(std::string_view text, std::uint64_t limit) {
  Announced announced;
  if (text.empty()) return announced;
  // Only digits: from_chars would also stop quietly before trailing text or take a sign.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    announced.kind = LengthKind::kNotALength;
    return announced;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced.bytes);
  (void)end;
  announced.kind =
      ec == std::errc() && announced.bytes <= limit ? LengthKind::kLength : LengthKind::kTooLarge;
  return announced;
}

bool BodyInput::read_more(std::string& to) {
  if (received_ >= length_ || cut_short_) return false;
  const std::size_t start = to.size();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - received_, piece_));
  to.resize(start + want);
  ssize_t got;
  do got = ::read(fd_, to.data() + start, want);
  while (got < 0 && errno == EINTR);
  to.resize(start + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got <= 0) {
    cut_short_ = true;
    return false;
  }
  received_ += static_cast<std::uint64_t>(got);
  return true;
}

bool BodyInput::drain() {
  std::string piece;
  while (read_more(piece)) piece.clear();
  return !cut_short_;
}

FormRead read_urlencoded(BodyInput& in, FormSink& sink) {
  return UrlEncodedReader(in, sink).run();
}

FormRead read_multipart(BodyInput& in, std::string_view boundary, FormSink& sink) {
  return MultipartReader(in, boundary, sink).run();
}

}  // namespace vyx::relay
