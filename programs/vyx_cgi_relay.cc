// VyxCgiRelay: the CGI program in front of the server. It turns the CGI environment and standard input (URL
// and form variables decoded, cookies, multipart uploads) into the request packets, holds them until the body
// is whole (upload content in an unlinked file in TMPDIR, else /tmp), sends them over the seqpacket pipe or
// TCP, and prints the reply as the CGI response.
//
// Where the server is, the later source winning: TCP to 127.0.0.1 port 6018; the first line of the file
// VyxCgiRelay.conf beside the program (its own name with ".conf"): a socket path or host:port; the
// environment variables VYX_PIPE, or VYX_HOST and VYX_PORT (web servers pass few of their own variables to
// CGI programs, so the file is what an installation uses); --pipe PATH, or --host HOST and --port N.
// When the server cannot be reached the answer is 502, and one line on stderr (the web server's error log)
// names the target and the reason.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_text.h"
#include "programs/relay_form.h"
#include "programs/relay_link.h"

namespace {

using vyx::relay::Target;

constexpr const char* kProgram = "VyxCgiRelay";

// The CGI values the server takes, by wire type.
struct CgiValue {
  int type;
  const char* variable;
};
constexpr CgiValue kCgiValues[] = {
    {vyx::relay::kServerSoftware, "SERVER_SOFTWARE"}, {vyx::relay::kServerName, "SERVER_NAME"},
    {vyx::relay::kServerPort, "SERVER_PORT"},         {vyx::relay::kRequestProtocol, "SERVER_PROTOCOL"},
    {vyx::relay::kRequestMethod, "REQUEST_METHOD"},   {vyx::relay::kQueryString, "QUERY_STRING"},
    {vyx::relay::kReferer, "HTTP_REFERER"},           {vyx::relay::kRemoteHost, "REMOTE_HOST"},
    {vyx::relay::kRemoteAddr, "REMOTE_ADDR"},         {vyx::relay::kContentType, "CONTENT_TYPE"},
    {vyx::relay::kHttpUserAgent, "HTTP_USER_AGENT"},  {vyx::relay::kHttpFrom, "HTTP_FROM"},
    {vyx::relay::kRemoteUser, "REMOTE_USER"},         {vyx::relay::kRemoteIdent, "REMOTE_IDENT"},
    {vyx::relay::kContentLength, "CONTENT_LENGTH"},
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool parse_int(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool valid_port(int port) {
  return port > 0 && port < 65536;
}

// The configuration file: the program's own path with ".conf".
std::string config_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) + ".conf" : std::string();
}

bool environment_names_target() {
  return !env("VYX_PIPE").empty() || !env("VYX_HOST").empty() || !env("VYX_PORT").empty();
}

// The environment over what the file said; false with `problem` set when a variable is not usable.
bool apply_environment(Target& target, std::string& problem) {
  if (!env("VYX_PIPE").empty()) {
    target.pipe = env("VYX_PIPE");
    return true;
  }
  target.pipe.clear();
  if (!env("VYX_HOST").empty()) target.host = env("VYX_HOST");
  if (!env("VYX_PORT").empty() && (!parse_int(env("VYX_PORT"), target.port) || !valid_port(target.port))) {
    problem = "VYX_PORT is not a port: " + env("VYX_PORT");
    return false;
  }
  return true;
}

// The command line over the rest; false when it is not understood.
bool apply_arguments(int argc, char** argv, Target& target) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view arg = argv[i];
    if (arg == "--pipe") {
      target.pipe = argv[i + 1];
    } else if (arg == "--host") {
      target.pipe.clear();
      target.host = argv[i + 1];
    } else if (arg == "--port") {
      target.pipe.clear();
      if (!parse_int(argv[i + 1], target.port) || !valid_port(target.port)) return false;
    } else {
      return false;
    }
  }
  return true;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "a=1; b=2": cookie values are passed as the browser sent them.
Pairs parse_cookies(std::string_view text) {
  Pairs pairs;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    const std::string_view piece = trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(piece), "");
    } else {
      pairs.emplace_back(std::string(trim(piece.substr(0, eq))), std::string(trim(piece.substr(eq + 1))));
    }
  }
  return pairs;
}

// Why a request is answered by the relay itself rather than by the server: the CGI answer and the line for
// stderr.
struct Refusal {
  const char* answer;
  std::string why;
};

constexpr const char* kTooLarge =
    "Status: 413 Payload Too Large\nContent-type: text/plain\n\n"
    "The request is too large for the Vyx server.\n";
constexpr const char* kBodyCut =
    "Status: 400 Bad Request\nContent-type: text/plain\n\n"
    "The request's body ended before its length.\n";
constexpr const char* kUploadCut =
    "Status: 400 Bad Request\nContent-type: text/plain\n\n"
    "The request's body ended inside an uploaded file.\n";
constexpr const char* kNotSpooled =
    "Status: 507 Insufficient Storage\nContent-type: text/plain\n\n"
    "The request's upload could not be held for the Vyx server.\n";
constexpr const char* kNotALength =
    "Status: 400 Bad Request\nContent-type: text/plain\n\n"
    "The request's CONTENT_LENGTH is not a length.\n";

// The form the body holds, read only when the content type is one the server reads.
struct Form {
  vyx::relay::FormKind kind = vyx::relay::FormKind::kNone;
  std::string boundary;
  std::uint64_t length = 0;
};

// The form announced by the CGI variables; a refusal when its length is no length or one the server could
// never take, before anything is read or sent.
std::optional<Refusal> announced_form(Form& form) {
  form.kind = vyx::relay::form_kind(env("CONTENT_TYPE"), form.boundary);
  if (form.kind == vyx::relay::FormKind::kNone) return std::nullopt;
  const std::string text = env("CONTENT_LENGTH");
  const std::uint64_t limit = vyx::relay::body_limit(form.kind == vyx::relay::FormKind::kMultipart);
  const vyx::relay::Announced announced = vyx::relay::read_content_length(text, limit);
  switch (announced.kind) {
    case vyx::relay::LengthKind::kNotALength:
      return Refusal{kNotALength, "CONTENT_LENGTH \"" + text + "\" is not a length"};
    case vyx::relay::LengthKind::kTooLarge:
      return Refusal{kTooLarge, "CONTENT_LENGTH " + text + " passes the " + std::to_string(limit) +
                                    " bytes the server takes"};
    case vyx::relay::LengthKind::kNone:
    case vyx::relay::LengthKind::kLength:
      break;
  }
  form.length = announced.bytes;
  return std::nullopt;
}

// How holding the request went: held whole, or refused by the relay.
using Held = std::optional<Refusal>;

Held held(vyx::relay::Sent sent, const vyx::relay::RequestSender& sender) {
  switch (sent) {
    case vyx::relay::Sent::kOk:
      return std::nullopt;
    case vyx::relay::Sent::kTooLarge:
      return Refusal{kTooLarge, sender.why()};
    case vyx::relay::Sent::kFailed:
      break;
  }
  return Refusal{kNotSpooled, sender.why()};
}

// The body's form, read whole from standard input.
Held hold_form(const Form& form, vyx::relay::RequestSender& sender) {
  using vyx::relay::FormRead;
  vyx::relay::BodyInput in(0, form.length);
  const FormRead read = form.kind == vyx::relay::FormKind::kUrlEncoded
                            ? vyx::relay::read_urlencoded(in, sender)
                            : vyx::relay::read_multipart(in, form.boundary, sender);
  const std::string ended = "the body ended after " + std::to_string(in.received()) + " of " +
                            std::to_string(in.length()) + " bytes";
  switch (read) {
    case FormRead::kWhole:
      return std::nullopt;
    case FormRead::kCut:
      return Refusal{kBodyCut, ended};
    case FormRead::kUploadCut:
      return Refusal{kUploadCut, "the multipart body ended inside an uploaded file"};
    case FormRead::kTooLarge:
      return Refusal{kTooLarge, sender.why()};
    case FormRead::kSinkFailed:
      break;
  }
  return Refusal{kNotSpooled, sender.why()};
}

// The request's packets, the body's form among them, made whole before the server is connected: a slow
// client then holds no worker of the server and meets none of its deadlines.
Held hold_request(const Form& form, vyx::relay::RequestSender& sender) {
  using vyx::relay::Sent;
  Sent sent = sender.begin();
  for (const CgiValue& v : kCgiValues) {
    const char* value = std::getenv(v.variable);
    if (sent == Sent::kOk && value != nullptr) sent = sender.value(v.type, value);
  }
  for (auto& [name, value] : vyx::relay::parse_urlencoded(env("QUERY_STRING")))
    if (sent == Sent::kOk) sent = sender.url_var(name, value);
  for (auto& [name, value] : parse_cookies(env("HTTP_COOKIE")))
    if (sent == Sent::kOk) sent = sender.cookie(name, value);
  if (sent != Sent::kOk) return held(sent, sender);
  if (form.kind != vyx::relay::FormKind::kNone) {
    sender.expect_form(form.length);
    if (Held from_form = hold_form(form, sender)) return from_form;
  }
  return held(sender.end(), sender);
}

// The folder of the relay's spool: TMPDIR, else /tmp.
std::string spool_folder() {
  const std::string tmpdir = env("TMPDIR");
  return tmpdir.empty() ? "/tmp" : tmpdir;
}

// A reply that opens with a header line ("Name: value") is a CGI response already.
bool begins_with_header(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
  return i > 0 && i < text.size() && text[i] == ':';
}

void write_out(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line on stderr, the web server's error log, escaped so that no request text can break it.
void log_line(const std::string& text) {
  const std::string line = std::string(kProgram) + ": " + vyx::relay::log_escaped(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

// The answer when the server cannot be reached, and the line that says why.
int bad_gateway(const std::string& why) {
  log_line(why);
  write_out("Status: 502 Bad Gateway\nContent-type: text/plain\n\nThe Vyx server did not answer.\n");
  return 0;
}

int refuse(const Refusal& refusal) {
  log_line(refusal.why);
  write_out(refusal.answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each source that names a target replaces what the sources before it said, a problem included.
  std::string problem;
  const std::optional<Target> from_file = vyx::relay::read_target_file(config_path(), Target(), problem);
  Target target = from_file.value_or(Target());
  bool known = from_file.has_value();
  if (environment_names_target()) known = apply_environment(target, problem);
  if (argc > 1) {
    if (!apply_arguments(argc, argv, target)) {
      std::fprintf(stderr, "usage: %s [--pipe PATH | --host HOST --port N]\n", kProgram);
      return 2;
    }
    known = true;
  }
  Form form;
  if (const std::optional<Refusal> refused = announced_form(form)) return refuse(*refused);
  if (!known) return bad_gateway(problem);
  vyx::relay::RequestSpool spool(spool_folder());
  vyx::relay::RequestSender sender(spool);
  // A request refused while it is read never reaches the server.
  if (const Held refused = hold_request(form, sender)) return refuse(*refused);
  const vyx::UniqueFd fd = target.connect();
  if (!fd) return bad_gateway("connect " + target.describe() + ": " + vyx::error_text(errno));
  const bool pipe = !target.pipe.empty();
  const bool sent = spool.send(fd.get(), pipe);
  // A server that stopped reading may still have answered (its page for a request it could not receive).
  const vyx::relay::Reply reply = vyx::relay::ReplyReader(fd.get(), pipe).read_reply();
  if (!sent && reply.text.empty()) return bad_gateway(target.describe() + ": " + spool.why());
  if (!reply.ended && reply.text.empty()) return bad_gateway(target.describe() + ": " + reply.error);
  if (!reply.ended && sent) log_line(target.describe() + ": " + reply.error);
  if (!begins_with_header(reply.text)) write_out("Content-type: text/html\n\n");
  write_out(reply.text);
  return 0;
}
