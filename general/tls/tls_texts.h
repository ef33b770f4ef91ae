// The TLS layer's entries of the message catalogue: the key of each is its
// name, the English text is used as is (and as the exception format).
#pragma once

// Each % name is filled from the ArgsDef pair with the same key, so renaming a placeholder means
// changing the callers as well. This form leaves out the key file line.
inline constexpr char Error_QMXIT_Soc[] = "QMXit %ACTION failed: %STRERROR";
// With ACTION "qmx.environment_open" and KDBFILENAME "key.kdb" the second line becomes "(QMXit key
// file=key.kdb)".
inline constexpr char Error_QMXIT[] = "QMXit %ACTION failed: %STRERROR\n(QMXit key file=%KDBFILENAME)";
// Filled from the key s0; with String_ENV_homedir it reads "'HOME' is not set".
inline constexpr char Fatal_HomeDir_Not_Set__s[] = "'%s' is not set";
inline constexpr char String_ENV_homedir[] = "HOME";
inline constexpr char String_ORVEXHOME_not_set[] = "ORVEXHOME is not set";

// The texts from here to the timeout one concern options and configuration values; neither lookup
// of SslError returns them.
inline constexpr char String_Secure_BadCLOption[] =
    "The secure connection attempt failed.\n\nThe command line option was incorrectly formed";
inline constexpr char String_Secure_InvalidConfig[] =
    "The secure connection attempt failed.\n\nThe supplied configuration options are invalid.";
inline constexpr char String_Secure_InvalidKeyringFile[] =
    "The secure connection attempt failed.\n\nThe keyring file could not be found.";
inline constexpr char String_Secure_InvalidStashfile[] =
    "The secure connection attempt failed.\n\nThe stash file could not be found.";
inline constexpr char String_Secure_BadPkcsDriverPath[] =
    "The secure connection attempt failed.\n\nNo PKCS#11 driver path was specified.";
inline constexpr char String_Secure_BadPkcsTokenLabel[] =
    "The secure connection attempt failed.\n\nNo PKCS#11 token label was specified.";
inline constexpr char String_Secure_TimeoutOutOfRange[] =
    "The secure connection attempt failed.\n\nTimeout value out of range.";

// From here to the unspecified text are the results of qmxErrorString. environmentInitError
// inserts them as STRERROR, so the whole text, blank line included, follows "QMXit Env
// Initialisation failed: ".
inline constexpr char String_Secure_BadDate[] =
    "The secure connection attempt failed.\n\nThe system date was set to an invalid value.";
inline constexpr char String_Secure_NoCertificate[] =
    "The secure connection attempt failed.\n\nNo certificate was received.";
inline constexpr char String_Secure_BadCertificate[] =
    "The secure connection attempt failed.\n\nThe received server certificate was invalid.";
inline constexpr char String_Secure_SocketIOError[] =
    "The connection attempt failed.\n\nThe connection could not be established.";
inline constexpr char String_Secure_BadKeyfileLabel[] =
    "The secure connection attempt failed.\n\nThe specified label in the keyfile could not be found.";
inline constexpr char String_Secure_BadKeyfilePassword[] =
    "The secure connection attempt failed.\n\nEither the key or stash file are incorrect.";
inline constexpr char String_Secure_BadMessage[] = "Secure Mode : Received a bad message or connection attempt";
inline constexpr char String_Secure_SocketClosed[] =
    "The secure connection failed.\n\nThe secure socket was forcibly closed.";
inline constexpr char String_Secure_Pkcs11LibraryNotLoaded[] =
    "The secure connection attempt failed.\n\nUnable to load PKCS#11 library.";
// The default of both SslError lookups. It has to differ from the five internal texts below, or
// errorIsInternal would take an unknown toolkit code for an internal error.
inline constexpr char String_Secure_Error_Unspecified[] = "The secure connection failed.\n\nError Unspecified.";

// The texts of codes 901 to 905, in that order. errorIsInternal compares them whole, so each must
// stay different from the toolkit texts above. internalError passes them to ArgsDef in the format
// position, where a % could be read as a placeholder.
inline constexpr char String_Secure_certNoPartnerCert[] =
    "The secure connection attempt failed.\n\nThe partner certificate could not be retrieved.";
inline constexpr char String_Secure_certCnInvalid[] =
    "The secure connection attempt failed.\n\nServer certificate CN discrepancy.";
inline constexpr char String_Secure_certNoLocalCert[] =
    "The secure connection attempt failed.\n\nThe local certificate could not be retrieved.";
inline constexpr char String_Secure_badEnvReference[] =
    "The secure connection failed.\n\nUnable to resolve environment reference.";
inline constexpr char String_Secure_badCertReference[] =
    "The secure connection failed.\n\nUnable to resolve certificate reference.";
