// A fresh data directory under /tmp for one test, made the server's data
// directory while the test runs and removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/store/data_dir.h"
#include "general/runtime/str.h"
#include "support/temp_dir.h"

// Points the global db_data_dir at a new directory for each test and puts the old pointer back
// afterwards, clearing the global settings both times so that no test sees another's.
class TempDataDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        savedDataDir = OrvexdProtocol::db_data_dir;
        OrvexdProtocol::db_data_dir = Str_Save_Ex(nullptr, dir.c_str());
        OrvexdProtocol::settings.clear();
    }
    void TearDown() override {
        OrvexdProtocol::db_data_dir = savedDataDir;
        OrvexdProtocol::settings.clear();
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    static std::string readBytes(const std::string& file) { return orvextest::readFile(file); }
    static void writeBytes(const std::string& file, const std::string& bytes) { orvextest::writeFile(file, bytes); }
    static bool exists(const std::string& file) {
        std::error_code ignored;
        // symlink_status does not follow links, so a link whose target is missing still counts as
        // existing.
        return std::filesystem::symlink_status(file, ignored).type() != std::filesystem::file_type::not_found;
    }

    // Must stay above dir, which is initialised from it.
    orvextest::TempDir temp{"orvex_store"};
    const std::string dir = temp.path();
    const char* savedDataDir = nullptr;
};
