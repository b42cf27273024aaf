// A parameter store on a fresh robot.param in a temporary folder for each
// test, with the log captured, and a second connection to write the file
// behind the store's back.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <string>

#include "core/params_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/error_codes.h"

namespace core_test {

class ParamsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qlm::ParamsServer::Instance()->init(dir.path(), "robot.param"));
    qlm::ParamsServer::Instance()->empty();
    qlm::ErrorCodes::Instance()->clearNotice(57001);
  }
  void TearDown() override {
    qlm::ParamsServer::Instance()->empty();
    qlm::ParamsServer::Instance()->closeDB();
  }

  // Runs SQL on robot.param through its own connection.
  void exec(const std::string& sql) {
    SQLite::Database db(dir.file("robot.param"), SQLite::OPEN_READWRITE);
    db.exec(sql);
  }

  qlm_test::TempDir dir;
  qlm_test::LogCapture log;
};

}  // namespace core_test
