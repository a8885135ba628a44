// The record of the spool folders that hold this service's committed mails, kept across starts, so that a
// start that finds another MailSpoolPath configured still sends the mails of the folder used before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// The record's file name, in the folder where the service keeps its own state.
inline constexpr std::string_view kMailSpoolRecordName = "vyx_mail_spools";

// The folders the record names, one a line; none when it is missing or cannot be read (a first start).
// `path` is in internal form.
std::vector<std::string> read_mail_spool_record(const std::string& path);

// Replaces the record at once by one naming `folders`; created readable by the service alone (0600), as it
// names folders. False when it could not be written (the former record is kept).
bool write_mail_spool_record(const std::string& path, const std::vector<std::string>& folders);

}  // namespace vyx
