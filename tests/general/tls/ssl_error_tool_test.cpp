// The tool build reports an internal error as a severity-0 line and still
// raises it, so that the attempt ends.
#include <gtest/gtest.h>

#include <string>

#include "general/runtime/exception.h"
#include "general/runtime/mess.h"
#include "general/tls/ssl_error.h"

TEST(SslErrorTool, InternalErrorIsReportedThenRaised) {
    Mess_Init("tarquel");
    testing::internal::CaptureStderr();
    bool raised = false;
    try {
        SSL::SslError::internalError(902, "socket.cpp", 9);
    } catch (const SecureCommsException& e) {
        raised = true;
        EXPECT_STREQ(SSL::SslError::internalErrorString(902), e.what());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(raised);
    EXPECT_EQ("-S- tarquel: The secure connection attempt failed.\n\nServer certificate CN discrepancy.\n", err);
}
