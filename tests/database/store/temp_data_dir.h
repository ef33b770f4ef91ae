// A fresh data directory under /tmp for one test, made the server's data
// directory while the test runs and removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "database/store/data_dir.h"
#include "general/runtime/str.h"

class TempDataDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvex_store_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        savedDataDir = OrvexdProtocol::db_data_dir;
        OrvexdProtocol::db_data_dir = Str_Save_Ex(nullptr, dir.c_str());
        OrvexdProtocol::settings.clear();
    }
    void TearDown() override {
        OrvexdProtocol::db_data_dir = savedDataDir;
        OrvexdProtocol::settings.clear();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    static std::string readBytes(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void writeBytes(const std::string& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static bool exists(const std::string& file) {
        std::error_code ignored;
        return std::filesystem::symlink_status(file, ignored).type() != std::filesystem::file_type::not_found;
    }

    std::string dir;
    const char* savedDataDir = nullptr;
};
