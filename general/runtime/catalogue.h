// The compiled-in English message catalogue: each key names one user-facing
// text, which is also used directly as a printf format. There is no run-time
// translation. Entries are appended one per line.
#pragma once

// As inline constexpr arrays, the entries are single objects shared by every file that includes
// this header, and pointers to them stay valid for the whole run. Their sizeof includes the
// terminating zero.
inline constexpr char Error_Data_not_ready[] = "Data not ready at TCP/IP socket";
inline constexpr char Error_Database_protocol_error[] = "database protocol error";
inline constexpr char Error_IPC_not_connected[] = "IPC is not connected";
inline constexpr char Error_IPC_timed_out[] = "IPC timed out";
inline constexpr char Error_IPC_injected_socket_error[] = "IPC Injected Socket Error";
inline constexpr char Error_No_data_to_send[] = "no data to send";
inline constexpr char Error_Invalid_path[] = "Invalid path";
inline constexpr char Error_Database_error[] = "database error";
inline constexpr char Error_Parsing_file__s_d_s[] = "Error while parsing file '%s' at line %d: expecting %s";
inline constexpr char String_Not_supported[] = "Not supported";
// Capitalised, so a case-sensitive comparison with "true" does not match.
inline constexpr char String_True[] = "True";
inline constexpr char String_False[] = "False";
// The text is general and carries no detail of the state that caused it.
inline constexpr char Error_InvalidState[] = "An internal error has occurred";
inline constexpr char Error_Protocol_argument_error[] = "protocol argument error";
inline constexpr char Error_Reconnect_failed_timed_out[] = "Attempt to reconnect failed: Connection timed out.";
inline constexpr char Error_Conversion_in_progress[] = "Connection refused: Database conversion in progress.";
inline constexpr char Error_Client_version_excluded[] =
    "The database is configured to exclude connections from this client version.";
inline constexpr char String_Begin_Transaction_Failed[] = "Begin Transaction Failed";
inline constexpr char String_End_Transaction_Failed[] = "End Transaction Failed";
inline constexpr char String_Rollback_Transaction_Failed[] = "Rollback Transaction Failed";
inline constexpr char String_Insert_failed_due_to_stale_data[] = "Insert failed due to stale data";
inline constexpr char String_More_than_one_row_inserted___ERROR[] = "More than one row inserted - ERROR";
inline constexpr char Error_Sprocs_Not_Supported[] = "This command does not support Stored Procedures";
// Forms a matching pair with the closing tag below, so a change of the element name has to be made
// in both.
inline constexpr char String_DCN_Message_Open[] = "<dcmessage>";
inline constexpr char String_DCN_Message_Close[] = "</dcmessage>";
inline constexpr char Error_Invalid_parameter[] = "Invalid parameter";
inline constexpr char Error_No_locks_to_remove[] = "There are no locks to remove";
inline constexpr char Error_Lock_request_timed_out[] = "Lock request timed out";
inline constexpr char Error_Not_connected_to_database_server[] = "not connected to database server";
inline constexpr char Error_No_such_option[] = "No such option";
inline constexpr char Error_Only_an_administrator[] = "Only an administrator can carry out this operation";
inline constexpr char Error_Legacy_password_needs_reset[] = "Legacy-encryption password needs reset";
inline constexpr char Error_Unable_to_read_token_data[] = "Unable to read data from token stream";
inline constexpr char Error_Copy_into_itself[] = "cannot copy a directory into itself";
