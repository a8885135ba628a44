#include "desktop/front_end.h"

#include "platform/file.h"
#include "runtime/config.h"
#include "runtime/locked.h"
#include "runtime/product_info.h"

namespace vyx {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A key name that ends in "password", digits allowed after it, case ignored.
bool is_password_key(std::string_view key) {
  while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
  while (!key.empty() && key.back() >= '0' && key.back() <= '9') key.remove_suffix(1);
  constexpr std::string_view kWord = "password";
  if (key.size() < kWord.size()) return false;
  const std::string_view tail = key.substr(key.size() - kWord.size());
  for (std::size_t i = 0; i < kWord.size(); ++i)
    if (ascii_lower(tail[i]) != kWord[i]) return false;
  return true;
}

// One line of the file, a password's value masked.
void append_shown_line(std::string_view line, std::string& out) {
  const std::size_t eq = line.find('=');
  if (eq != std::string_view::npos && is_password_key(line.substr(0, eq))) {
    out.append(line.substr(0, eq + 1));
    out.append(kMaskedValue);
    return;
  }
  out.append(line);
}

}  // namespace

std::string help_text() {
  return std::string(
             "No online help available at this time. Please refer to your user documentation or browse the "
             "Vyx "
             "technical support home page at ") +
         kSupportSiteAddress;
}

std::string about_text() {
  std::string text = "Morlat Vyx[TM]\n";
  char block[512];
  locked_sprintf(block, sizeof block,
                 "Version: %s\nCompiler Number: %s\nRelease Date: %s\nOperating System: %s\n\n",
                 kProductVersion, kProductCompileNumber, kProductReleaseDate, kProductOperatingSystem);
  text += block;
  text += "For technical support, please turn to the supplier\nfrom whom you received Vyx.\n\n";
  text += "This program is protected by copyright law.\nUse it only as its licence allows.";
  return text;
}

std::string connection_title(int32_t count) {
  return "Vyx Current No. of Users: " + std::to_string(count);
}

std::string escape_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '@') out += '@';
    out += c;
  }
  return out;
}

bool read_ini_text(std::string_view ini_path, std::string& text) {
  text.clear();
  File file = File::open(ini_path, "rt");
  if (!file) return false;
  const std::int64_t length = locked_file_length(file);
  std::string raw(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  raw.resize(file.read(raw.data(), 1, raw.size()));
  file.close();
  text.reserve(raw.size() + raw.size() / 16);
  std::string_view rest = raw;
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
    append_shown_line(rest.substr(0, lf), text);
    text += "\r\n";
  }
  append_shown_line(rest, text);
  return true;
}

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

void CountHandOver::store(int32_t count) {
  count_.store(count);
  if (!pending_.exchange(true) && !wake_()) pending_.store(false);
}

std::optional<int32_t> CountHandOver::take() {
  if (!pending_.exchange(false)) return std::nullopt;
  return count_.load();
}

void FrontEnd::command(int id) {
  switch (id) {
    case kCommandHelpTopics:
      toolkit_.show_message(BoxIcon::kExclamation, kBoxTitle, help_text());
      break;
    case kCommandAbout:
      toolkit_.show_message(BoxIcon::kInformation, kBoxTitle, about_text());
      break;
    case kCommandOpenIni: {
      std::string text;
      read_ini_text(config_snapshot()->ini_path(), text);  // a file that cannot be read shows nothing
      toolkit_.show_ini_viewer(text);
      break;
    }
    case kCommandRefreshIni:
      toolkit_.begin_busy();
      reload_();
      toolkit_.end_busy();
      break;
    case kCommandExit:
      if (toolkit_.ask_yes_no(kBoxTitle, kExitQuestion)) toolkit_.quit();
      break;
    default:
      break;
  }
}

int run_desktop(Toolkit& toolkit, const std::function<int()>& start,
                const std::function<void(const std::string&)>& error_line) {
  if (start() == 0) {
    error_line("VyxServer: the server could not start");
    return 1;
  }
  return toolkit.show_and_run();
}

}  // namespace vyx
