#include "programs/server_layers.h"

#include <string_view>

#include "database/data_source.h"
#include "database/form_dml.h"
#include "database/register.h"
#include "runtime/config_reload.h"
#include "runtime/connection_count.h"
#include "services/mail_spool.h"
#include "template/error_page.h"
#include "template/language_tags.h"
#include "template/lookup.h"

namespace vyx {
namespace {

void send_error_mail(int, std::string_view admin_email, std::string_view code) {
  mail_error_report(admin_email, code);
}

}  // namespace

void install_server_layers() {
  register_language_tags();  // before the database tags: row templates run vyxset
  register_database_tags();
  register_form_tags();
  set_data_source_connector(connect_all_data_sources);
  set_error_mail_sender(send_error_mail);
  set_connection_count_source(connection_count_get);
}

}  // namespace vyx
