// What the archive and restore jobs need of the store before and after the
// helper program runs, without a session: the exclusion patterns as the
// helper's selection expression, its connection argument, fresh names, the
// server's private work-file directory with the comment and message files in
// it, and restore targets made below the data directory without following a
// link. Failures are error texts, null on success. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace OrvexdProtocol {

// text with every occurrence of from replaced by to, searching again from
// the start after each replacement (from must not be empty).
std::string replaceStr(std::string text, const std::string& from, const std::string& to);

// The blank-separated file patterns as one extended regular expression that
// "/" + a relative path matches when a pattern selects it: "*" any run, "?"
// one character, every other character itself; a pattern holding "/*.*" is a
// prefix of the path, one without "/" the name itself or the name in any
// directory. Empty patterns: "".
std::string db_archive_expression(const char* patterns);

// An interned name that nothing has yet: directory without a trailing "/"
// ("/tmp" when useSystemDirectory is set or no directory is given), "/", the
// prefix ("ORVEX" when none) and six random letters or digits. Not created.
const char* TempFileName(const char* directory, const char* prefix, bool useSystemDirectory);
// The same into buffer; "unable to get a temporary file" when it does not fit.
const char* TempFileNameSafe(const char* directory, const char* prefix, char* buffer, size_t size,
                             bool useSystemDirectory);

// The connection argument of a helper: the port when the challenge is not
// required; "0" for an old-format restore when it is; otherwise the key
// database, stash file and label of the TLS environment in upper-case
// hexadecimal (empty texts without one), an empty fourth part (the per-run
// answer goes on descriptor 3) and the port, joined by ",". At most 999
// characters, else the encoder's buffer-too-small text.
const char* FormatCpioPortNoAndSslArgs(bool challenge, bool oldFormatRestore, uint16_t port, const std::string& keyring,
                                       const std::string& stash, const std::string& label, std::string& out);

// The work-file directory: made at start-up with mkdtemp (mode 0700) in the
// system temporary directory ($TMPDIR when absolute, else /tmp) and removed
// with its files at shutdown. Null when there is none.
const char* db_archive_workdir_create();
void db_archive_workdir_remove();
const char* db_archive_workdir();
// A fresh name in the work directory (prefix, a counter and random letters),
// not created: whoever writes it creates it. Null, or "unable to get a
// temporary file" without the directory.
const char* db_archive_workfile_name(const char* prefix, std::string& out);
// Creates the file (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) holding exactly
// these bytes; the file is gone again on failure.
const char* db_archive_workfile_write(const std::string& path, const char* bytes, size_t length);
// The whole text of a work file (at most 64 KiB), read without following a
// link; "" when absent or unreadable.
std::string db_archive_workfile_read(const std::string& path);
// Its first line, line end included when present, at most 999 characters;
// false when the file cannot be opened.
bool db_archive_first_line(const std::string& path, std::string& line);
void db_archive_workfile_delete(const std::string& path);

// Creates directory (a normalised path inside base) with its missing parents,
// one component at a time below base, never through a symbolic link; new
// directories get mode 0755. Null or the error text.
const char* db_make_directory_below(const std::string& base, const std::string& directory);

// The cached name indexes below a directory (a normalised full path) are
// read again on their next use, as a restore needs when it starts and again
// when it ends: a read meanwhile may have cached part-written files.
void db_restore_mark_indexes(const char* directory);

}  // namespace OrvexdProtocol
