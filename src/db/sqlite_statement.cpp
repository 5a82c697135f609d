// Prepared statements and typed column reads with the store's error texts.
#include "db/sqlite_statement.h"

#include <limits>

#include <fmt/format.h>

namespace db::sql {
namespace {

// The value is shown as the signed 64-bit number read from the row, so a stored -1 read by u64 at
// column 3 gives "Integer -1 out of range at index 3".
tl::unexpected<std::string> integer_out_of_range(int64_t value, int column) {
  return common::fail(fmt::format("Integer {} out of range at index {}", value, column));
}

// SQLite has five storage classes, so the default case stands for SQLITE_BLOB.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

}  // namespace

// SQLite keeps only the latest message per connection, so this has to run before another call on
// the same connection replaces it. The code matters only when there is no connection or no
// message.
tl::unexpected<std::string> error_of(sqlite3* connection, int code) {
  const char* message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  return common::fail(message != nullptr ? message : sqlite3_errstr(code));
}

tl::unexpected<std::string> no_rows() {
  return common::fail("Query returned no rows");
}

tl::unexpected<std::string> invalid_parameter_name(std::string_view code) {
  return common::fail(fmt::format("Invalid parameter name: {}", code));
}

// The length is passed along, so the view need not end in a zero byte. The null tail argument
// means that only the first statement of the text is compiled; batches go through exec.
common::Result<Statement> Statement::prepare(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return error_of(connection, rc);
  }
  return Statement(connection, statement);
}

common::Result<Statement> Statement::kept(const StoreLock& store, std::string_view sql) {
  auto& kept = store.store().statements().kept_;
  auto found = kept.find(sql);
  // Two users of one sqlite3_stmt would rebind and reset each other's rows, so a nested use of the
  // same text gets a separate statement, which its destructor finalizes.
  if (found != kept.end() && found->second.in_use) return prepare(store.connection(), sql);
  if (found == kept.end()) {
    TARNU_ASSIGN_OR_RETURN(Statement own, prepare(store.connection(), sql));
    found = kept.emplace(std::string(sql), StatementCache::Kept{own.statement_, false}).first;
    // The map owns the statement from here on. Without this, the destructor of `own` would
    // finalize it and leave the map with a dangling pointer.
    own.statement_ = nullptr;
  }
  found->second.in_use = true;
  return Statement(store.connection(), found->second.statement, &found->second.in_use);
}

// Statements are finalized even if marked in use, so no kept Statement may outlive the cache: its
// destructor would reset a finalized statement and write to a mark that is gone.
StatementCache::~StatementCache() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
}

// Both pointers are cleared in the source, so its destructor only finalizes null, which does
// nothing. A mark left behind would be set free while the new owner is still stepping.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(other.statement_),
      kept_in_use_(other.kept_in_use_) {
  other.statement_ = nullptr;
  other.kept_in_use_ = nullptr;
}

// A kept statement is given back in a fixed order, its mark last. Bindings survive a reset, so
// they are cleared separately; otherwise the next user would inherit old values.
Statement::~Statement() {
  if (kept_in_use_ == nullptr) {
    sqlite3_finalize(statement_);
    return;
  }
  // The reset ends the statement's read of the database file; its error, if any, was
  // reported by the step that failed.
  (void)sqlite3_reset(statement_);
  (void)sqlite3_clear_bindings(statement_);
  *kept_in_use_ = false;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may go before the
  // first step. A view with a null data pointer binds NULL, not empty text.
  sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

// No value binds NULL, while a present but empty string binds empty text; optional_text keeps the
// same difference when reading.
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(statement_, index);
  return *this;
}

Statement& Statement::bind_pointer(int index, const void* pointer, const char* type) {
  // The null destructor leaves ownership with the caller. The cast only fits SQLite's signature,
  // and plain SQL sees the parameter as NULL.
  sqlite3_bind_pointer(statement_, index, const_cast<void*>(pointer), type, nullptr);
  return *this;
}

common::Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(connection_, rc);
}

// Success is returned only after SQLite reports the statement done, so for a write outside a
// transaction its automatic commit has succeeded too.
common::Status Statement::run() {
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  // The code it returns is the last step's, which that step has already reported.
  (void)sqlite3_reset(statement_);
}

int Statement::type(int column) const {
  return sqlite3_column_type(statement_, column);
}

// The storage class is read again from the current row, so call this before the next step. Text in
// an integer column 0 named id gives "Invalid column type Text at index: 0, name: id".
tl::unexpected<std::string> Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return common::fail(fmt::format("Invalid column type {} at index: {}, name: {}",
                                  storage_class_name(type(column)), column,
                                  name != nullptr ? name : ""));
}

common::Result<int64_t> Statement::i64(int column) const {
  // Without this check SQLite would convert silently: NULL would read as 0 and the text "12" as
  // 12.
  if (type(column) != SQLITE_INTEGER) return column_type_error(column);
  return static_cast<int64_t>(sqlite3_column_int64(statement_, column));
}

common::Result<int32_t> Statement::i32(int column) const {
  TARNU_ASSIGN_OR_RETURN(const int64_t value, i64(column));
  // 2147483647 still passes; 2147483648 is reported instead of wrapping to a negative number.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return integer_out_of_range(value, column);
  }
  return static_cast<int32_t>(value);
}

common::Result<uint64_t> Statement::u64(int column) const {
  TARNU_ASSIGN_OR_RETURN(const int64_t value, i64(column));
  if (value < 0) return integer_out_of_range(value, column);
  return static_cast<uint64_t>(value);
}

common::Result<bool> Statement::boolean(int column) const {
  TARNU_ASSIGN_OR_RETURN(const int64_t value, i64(column));
  return value != 0;
}

std::optional<std::string_view> Statement::text_view(int column) const {
  if (type(column) != SQLITE_TEXT) return std::nullopt;
  // The text is fetched before its length, so that the byte count belongs to the UTF-8 form just
  // returned. The length also keeps any zero bytes inside the text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  return std::string_view(bytes != nullptr ? bytes : "", static_cast<size_t>(length));
}

std::optional<std::string> Statement::text_if_text(int column) const {
  const auto bytes = text_view(column);
  if (!bytes) return std::nullopt;
  // Another program may have stored bytes that are not UTF-8; keep them readable.
  return common::lossy_utf8(*bytes);
}

common::Result<std::string> Statement::text(int column) const {
  auto value = text_if_text(column);
  if (!value) return column_type_error(column);
  return std::move(*value);
}

common::Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // Only NULL becomes an empty optional; an integer or a blob still fails in text().
  if (type(column) == SQLITE_NULL) return std::optional<std::string>();
  TARNU_ASSIGN_OR_RETURN(std::string value, text(column));
  return std::optional<std::string>(std::move(value));
}

common::Result<std::optional<int64_t>> Statement::optional_i64(int column) const {
  if (type(column) == SQLITE_NULL) return std::optional<int64_t>();
  TARNU_ASSIGN_OR_RETURN(const int64_t value, i64(column));
  return std::optional<int64_t>(value);
}

// SQLite stops at the first statement that fails, and earlier ones in the batch stay done unless a
// transaction around them is rolled back.
common::Status exec(sqlite3* connection, const char* batch) {
  char* message = nullptr;
  const int rc = sqlite3_exec(connection, batch, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copied before sqlite3_free, since the message is SQLite's own allocation.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return common::fail(std::move(text));
}

common::Status run_kept(const StoreLock& store, std::string_view sql) {
  TARNU_ASSIGN_OR_RETURN(Statement statement, Statement::kept(store, sql));
  return statement.run();
}

common::Result<std::vector<std::string>> column_names(sqlite3* connection, std::string_view table) {
  TARNU_ASSIGN_OR_RETURN(
      Statement statement,
      Statement::prepare(connection, fmt::format("PRAGMA table_info({})", table)));
  std::vector<std::string> names;
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) return names;
    // In table_info's rows column 0 is the position and column 1 the name.
    TARNU_ASSIGN_OR_RETURN(std::string name, statement.text(1));
    names.push_back(std::move(name));
  }
}

}  // namespace db::sql
