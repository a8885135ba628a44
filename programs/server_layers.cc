/*
 * Registers the tags and built-in functions first, then gathers the upward calls in one local
 * LayerSeams and hands it over in a single call at the end.
 */
#include "programs/server_layers.h"

#include <string_view>

#include "checker/vyxcheck_tag.h"
#include "database/form_dml.h"
#include "database/register.h"
#include "functions/register.h"
#include "runtime/layer_seams.h"
#include "services/mail_sender.h"
#include "services/mail_spool.h"
#include "services/program_runner.h"
#include "services/socket_tags.h"
#include "template/file_tags.h"
#include "template/language_tags.h"
#include "template/profile_tags.h"

namespace vyx {
namespace {

// Adapts mail_error_report to the seam's signature: the leading int is dropped, the address and
// code pass on unchanged.
void send_error_mail(int, std::string_view admin_email, std::string_view code) {
  mail_error_report(admin_email, code);
}

}  // namespace

// make_server calls this ahead of settle_driver_environment, which must run before any thread
// exists, so no registration here may start one.
void install_server_layers() {
  register_language_tags();  // before the database tags: row templates run vyxset
  register_database_tags();
  register_form_tags();
  register_file_tags();
  register_profile_tags();
  register_check_tag();
  register_program_tags();
  register_socket_tags();
  register_builtin_functions();
  LayerSeams seams;
  add_database_seams(seams);
  // Set after add_database_seams, so these two mail entries stand whatever that call wrote.
  seams.send_error_mail = send_error_mail;
  seams.mail_spool_changed = note_former_mail_spool;
  install_layer_seams(seams);
}

}  // namespace vyx
