// The codes of the error pages, one name each: a code names its texts in vyx_msg.ini ([ErrorMsg] with the
// keys <code>c, <code>e and <code>t).
#pragma once

#include <string_view>

namespace vyx::msg {

inline constexpr std::string_view kFormInvalid = "10010";            // form entries incomplete or invalid
inline constexpr std::string_view kDataSourceUnavailable = "10020";  // not configured, connected or allowed
inline constexpr std::string_view kFetchFailed = "10021";            // a result row could not be fetched
inline constexpr std::string_view kColumnsUnreadable = "10022";      // result columns could not be read
inline constexpr std::string_view kStatementFailed = "10023";        // refused by the database or before it
inline constexpr std::string_view kProgramNotStarted = "10210";      // vyxrun could not start its program
inline constexpr std::string_view kTemplateUnavailable = "10220";    // no readable template of that name
inline constexpr std::string_view kMailSpoolFailed = "10230";        // the mail could not be spooled
inline constexpr std::string_view kDivisionByZero = "10240";
inline constexpr std::string_view kIncludeFileUnusable = "10260";  // a file attribute missing or unreadable
inline constexpr std::string_view kSelectNotAllowed = "10410";
inline constexpr std::string_view kInsertNotAllowed = "10420";
inline constexpr std::string_view kUpdateNotAllowed = "10430";
inline constexpr std::string_view kDeleteNotAllowed = "10440";
inline constexpr std::string_view kProcedureNotAllowed = "10450";
inline constexpr std::string_view kNoLogicalPath = "10510";  // no logical path covers the file
inline constexpr std::string_view kFileReadDenied = "10520";
inline constexpr std::string_view kFileWriteDenied = "10530";    // needs read and write permission
inline constexpr std::string_view kRunDisabled = "10610";        // vyxrun off, or not the template's right
inline constexpr std::string_view kRunPasswordWrong = "10620";   // vyxrun's password differs
inline constexpr std::string_view kFileReadPassword = "10650";   // wrong file password for reading
inline constexpr std::string_view kFileWritePassword = "10660";  // wrong file password for writing
inline constexpr std::string_view kAdminPasswordWrong = "10710";
inline constexpr std::string_view kIniGetPasswordWrong = "10720";  // VyxIniGet: missing or wrong
inline constexpr std::string_view kVariableUndefined = "10810";
inline constexpr std::string_view kProfileFieldsMissing = "10910";
inline constexpr std::string_view kDatabaseDisabled = "10920";  // database use off for the template
inline constexpr std::string_view kMailDisabled = "10930";      // mail off for the template
inline constexpr std::string_view kExpressionSyntax = "11010";
inline constexpr std::string_view kNoTempFolder = "11020";
inline constexpr std::string_view kRequestNotReceived = "12020";
inline constexpr std::string_view kTooManyColumns = "12040";

}  // namespace vyx::msg
