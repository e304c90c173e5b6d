// The fixture the list tests share: a private directory that is also the working directory,
// the shipped languages, the administrator's settings, a log file, and one list "tech".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lists/header_rewrite.h"
#include "lists/list_record.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "text/language.h"

namespace vorna::test {

class ListFixture : public ::testing::Test {
  protected:
    // The working directory is the private directory, or the named directory inside it.
    explicit ListFixture(std::string workSubdirectory = "")
        : workSubdirectory_(std::move(workSubdirectory)) {}
    void SetUp() override;
    void TearDown() override;

    // The log file as written so far.
    std::string Log() const;
    // The working copy CopyMessage writes of the message for list_ (its result in result_).
    std::string Rewrite(const std::string& message);

    TempDir dir_;
    LanguageHandle english_;
    LanguageHandle german_;
    LogContextPtr logContext_;
    ListRecord list_;  // "tech" at example.org, English, no members
    CopyResult result_;

  private:
    std::string workSubdirectory_;
    int rewrites_ = 0;
    char previous_[4096] = {};
};

}  // namespace vorna::test
