/*
 * Registers the built-in functions family by family, so that one call at start joins the handlers
 * to their names.
 */
#include "functions/register.h"

#include "functions/families.h"
#include "template/builtins.h"

namespace vyx {

void register_builtin_functions() {
  register_core_builtins();
  register_text_functions();
  register_html_formats();
  register_number_formats();
  register_date_functions();
  register_server_functions();
  register_value_lists();
  register_random_and_cards();
}

}  // namespace vyx
