/*
 * Checks the mapping from error codes to user texts and the raising of internal errors. Toolkit
 * codes and the program's own codes have separate lookup functions, and errorIsInternal tells the
 * two apart from the text alone. Raising an internal error throws an exception that carries the
 * mapped text together with the caller's file and line.
 */
#include "general/tls/ssl_error.h"

#include <gtest/gtest.h>

#include <string>

#include "general/runtime/exception.h"

using SSL::SslError;

TEST(SslError, TextsOfCodes) {
    // Several codes may share one text, as 404 and 414 do. Code 12 gets the general "Error
    // Unspecified" text.
    struct {
        int code;
        const char* text;
    } toolkit[] = {
        {401, "The secure connection attempt failed.\n\nThe system date was set to an invalid value."},
        {403, "The secure connection attempt failed.\n\nNo certificate was received."},
        {404, "The secure connection attempt failed.\n\nThe received server certificate was invalid."},
        {414, "The secure connection attempt failed.\n\nThe received server certificate was invalid."},
        {406, "The connection attempt failed.\n\nThe connection could not be established."},
        {407, "The secure connection attempt failed.\n\nThe specified label in the keyfile could not be found."},
        {408, "The secure connection attempt failed.\n\nEither the key or stash file are incorrect."},
        {410, "Secure Mode : Received a bad message or connection attempt"},
        {420, "The secure connection failed.\n\nThe secure socket was forcibly closed."},
        {429, "The secure connection attempt failed.\n\nUnable to load PKCS#11 library."},
        {12, "The secure connection failed.\n\nError Unspecified."},
    };
    for (const auto& t : toolkit) EXPECT_STREQ(t.text, SslError::qmxErrorString(t.code)) << t.code;
    EXPECT_STREQ("The secure connection attempt failed.\n\nServer certificate CN discrepancy.",
                 SslError::internalErrorString(902));
    EXPECT_STREQ("The secure connection failed.\n\nError Unspecified.", SslError::internalErrorString(900));
    // Codes 901 to 905 have texts recognised as internal; 906, just past the range, and a toolkit
    // text are not.
    for (int code = 901; code <= 905; ++code)
        EXPECT_TRUE(SslError::errorIsInternal(SslError::internalErrorString(code)));
    EXPECT_FALSE(SslError::errorIsInternal(SslError::internalErrorString(906)));
    EXPECT_FALSE(SslError::errorIsInternal(SslError::qmxErrorString(404)));
}

TEST(SslError, InternalErrorIsRaisedAtTheGivenPlace) {
    try {
        SslError::internalError(902, "caller.cpp", 42);
        FAIL();
    } catch (const SecureCommsException& e) {
        EXPECT_STREQ(SslError::internalErrorString(902), e.what());
        // what() gives the brief text for users, while what(false) also holds the place, written
        // as file(line).
        EXPECT_NE(std::string::npos, std::string(e.what(false)).find("caller.cpp(42)"));
    }
}
