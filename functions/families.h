// The built-in function families: each registers its handlers in the name table.
#pragma once

namespace vyx {

void register_text_functions();
void register_date_functions();
void register_number_formats();
void register_html_formats();
void register_server_functions();
void register_value_lists();
void register_random_and_cards();

}  // namespace vyx
