// The compiled-in English message catalogue: each key names one user-facing
// text, which is also used directly as a printf format. There is no run-time
// translation. Entries are appended one per line.
#pragma once

inline constexpr char Error_Data_not_ready[] = "Data not ready at TCP/IP socket";
inline constexpr char Error_Database_protocol_error[] = "database protocol error";
inline constexpr char Error_IPC_not_connected[] = "IPC is not connected";
inline constexpr char Error_IPC_timed_out[] = "IPC timed out";
inline constexpr char Error_IPC_injected_socket_error[] = "IPC Injected Socket Error";
inline constexpr char Error_No_data_to_send[] = "no data to send";
