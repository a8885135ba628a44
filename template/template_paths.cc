#include "template/template_paths.h"

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/variables.h"

namespace vyx {
namespace {

// A logical prefix matches only at a separator, so \shop never reaches \shopping.
bool prefix_matches(std::string_view name, std::string_view logical) {
  if (name.size() < logical.size() || !equals_nocase(name.substr(0, logical.size()), logical)) return false;
  return name.size() == logical.size() || logical.empty() || name[logical.size()] == '\\';
}

// A client's template name mapped through the logical template paths: the physical path and the pair that
// matched.
struct TemplateMatch {
  std::string path;
  std::size_t pair = 0;
};

// The match of a name already in normal form.
std::optional<TemplateMatch> match_normal_name(const ServerConfig& cfg, const std::string& normal,
                                               bool add_extension) {
  const std::size_t pairs = std::min(cfg.tmp_logical_paths.size(), cfg.tmp_physical_paths.size());
  std::size_t best = pairs;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& logical = cfg.tmp_logical_paths[i];
    if (!prefix_matches(normal, logical)) continue;
    if (best == pairs || logical.size() > cfg.tmp_logical_paths[best].size()) best = i;
  }
  if (best == pairs) return std::nullopt;
  const std::string_view rest = std::string_view(normal).substr(cfg.tmp_logical_paths[best].size());
  std::string b = cfg.tmp_physical_paths[best];
  b += rest;
  // Only the part that comes from the name decides whether it has an extension: a root such as
  // /srv/site.example must not stop every extension.
  if (add_extension && !b.empty() && (b == "." || rest.find('.', 1) == std::string::npos)) {
    b += '.';
    b += cfg.tmp_extension;
  }
  return TemplateMatch{std::move(b), best};
}

std::optional<TemplateMatch> match_template_name(const ServerConfig& cfg, std::string_view name,
                                                 bool add_extension) {
  const std::optional<std::string> a = normalize_client_name(name);
  if (!a) return std::nullopt;
  return match_normal_name(cfg, *a, add_extension);
}

// The rights of the first untrusted-script entry that names the template, by its normal name or by the path
// both map to; every right when none does.
int32_t script_rights(const ServerConfig& cfg, const std::optional<std::string>& normal,
                      const std::string* resolved) {
  for (const UntrustedScriptEntry& entry : cfg.untrusted_scripts) {
    bool restricted = normal && equals_nocase(*normal, entry.path);
    if (!restricted && resolved) {
      const std::optional<std::string> entry_path = map_template_name(cfg, entry.path, true);
      restricted = entry_path && equals_nocase(*entry_path, *resolved);
    }
    if (restricted) return entry.allow_mask;
  }
  return -1;
}

void apply_rights(InterpreterContext& ctx, int32_t mask) {
  ctx.allow_file_read = (mask & kRightReadFiles) ? 1 : 0;
  ctx.allow_file_write = (mask & kRightWriteFiles) ? 1 : 0;
  ctx.allow_database = (mask & kRightDatabase) ? 1 : 0;
  ctx.allow_run = (mask & kRightRunPrograms) ? 1 : 0;
  ctx.allow_mail = (mask & kRightSendMail) ? 1 : 0;
}

// The path of a match, logged and set as CurTemplateName__ with the origin of the name that chose it; a name
// that matched nothing is logged as refused.
std::optional<std::string> take_template_path(RequestContext& ctx, const ServerConfig& cfg,
                                              std::optional<TemplateMatch>& match, bool name_outside) {
  if (!match) {
    log_write(ctx.thread_id, LOG_WARNING, "Template name refused: no template path covers it\n");
    return std::nullopt;
  }
  if (log_enabled(LOG_TRACE)) {
    log_write(ctx.thread_id, LOG_TRACE,
              "Found Template Path=" + cfg.tmp_logical_paths[match->pair] + " , " +
                  cfg.tmp_physical_paths[match->pair] + "\n");
  }
  set_named_variable(ctx, "CurTemplateName__", match->path, 0, ValueMarks{name_outside});
  return std::move(match->path);
}

}  // namespace

std::optional<std::string> normalize_client_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view segment = name.substr(i, j - i);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      out += '\\';
      out += segment;
    }
    i = j + 1;
  }
  if (out.empty()) out = "\\";
  return out;
}

std::optional<std::string> map_template_name(const ServerConfig& cfg, std::string_view name,
                                             bool add_extension) {
  std::optional<TemplateMatch> match = match_template_name(cfg, name, add_extension);
  if (!match) return std::nullopt;
  return std::move(match->path);
}

std::optional<std::string> resolve_template_path(RequestContext& ctx, std::string_view name,
                                                 bool name_outside) {
  const auto cfg = config_snapshot();
  std::optional<TemplateMatch> match = match_template_name(*cfg, name, true);
  return take_template_path(ctx, *cfg, match, name_outside);
}

void set_script_permissions(InterpreterContext& ctx, std::string_view name) {
  const auto cfg = config_snapshot();
  const std::optional<std::string> normal = normalize_client_name(name);
  const std::optional<TemplateMatch> match = normal ? match_normal_name(*cfg, *normal, true) : std::nullopt;
  apply_rights(ctx, script_rights(*cfg, normal, match ? &match->path : nullptr));
}

std::optional<std::string> select_request_template(RequestContext& ctx, std::string_view name) {
  const auto cfg = config_snapshot();
  const std::optional<std::string> normal = normalize_client_name(name);
  std::optional<TemplateMatch> match = normal ? match_normal_name(*cfg, *normal, true) : std::nullopt;
  apply_rights(ctx, script_rights(*cfg, normal, match ? &match->path : nullptr));
  return take_template_path(ctx, *cfg, match, true);
}

void set_template_dir(InterpreterContext& ctx, std::string_view path) {
  const std::size_t sep = path.find_last_of("\\/");
  if (sep != std::string_view::npos) {
    ctx.template_dir.assign(path.substr(0, sep));
    replace_char(ctx.template_dir, '/', '\\');
    return;
  }
  const std::size_t colon = path.find(':');
  ctx.template_dir = colon == std::string_view::npos ? std::string() : std::string(path.substr(0, colon + 1));
}

}  // namespace vyx
