// An SQLite connection and its prepared statements, each closed when it goes. Values only
// ever reach SQL through Bind: no text from mail or from a query is put into a statement.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vorna {

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK)
            statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept {
        if (this != &other) {
            sqlite3_finalize(statement_);
            statement_ = std::exchange(other.statement_, nullptr);
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return statement_ != nullptr; }

    // Ready for new values: the last run ended and its values are gone.
    Statement& Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        return *this;
    }
    Statement& Bind(int index, std::string_view text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_MISUSE; }
    // Runs a statement that gives no rows; true when it was done.
    bool Run() {
        int result = Step();
        sqlite3_reset(statement_);
        return result == SQLITE_DONE || result == SQLITE_ROW;
    }

    int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(statement_, column);
        int size = sqlite3_column_bytes(statement_, column);
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size)
                               : std::string();
    }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

class Database {
  public:
    Database() = default;
    ~Database() { sqlite3_close_v2(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when missing); false with problem.
    bool Open(const std::string& path, std::string& problem) {
        int result = sqlite3_open_v2(
            path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (result != SQLITE_OK) {
            problem = "the index " + path + " cannot be opened (" +
                      (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(result)) + ")";
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return false;
        }
        return true;
    }
    sqlite3* get() const { return db_; }
    // Runs fixed SQL (the schema, transactions): never text from outside.
    bool Execute(const char* sql) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    std::string Error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no database"; }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace vorna
