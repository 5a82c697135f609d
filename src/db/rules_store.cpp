// Stored rules: listing in the order they are tried, add, update, delete, import, and
// the built-in category rules.
#include <fmt/format.h>

#include "db/sqlite_statement.h"

namespace db {
namespace {

// Returns the text kept in the extensions column, such as "jpg,png" for two entries. Normalizing
// happens before joining, so what is stored is already in normalized form. read_rule hands that
// whole text back to normalize_extensions as a one-element list, so the separator cannot change
// here alone.
std::string joined_extensions(const Rule& rule) {
  return fmt::format("{}", fmt::join(normalize_extensions(rule.extensions), ","));
}

// Binds parameters 1 to 12 of the insert and the update, which share their order.
void bind_rule_columns(sql::Statement& statement, const Rule& rule) {
  // Parameter n holds the same column as index n of the SELECT in rules_of: 1 is name, 12 is
  // options. The id is left out because an insert has none yet and update_rule binds it as 13. A
  // new column therefore means changing both statements, this chain, read_rule and that 13.
  statement.bind(1, rule.name)
      .bind(2, int64_t{rule.priority})
      .bind(3, int64_t{rule.enabled ? 1 : 0})
      .bind(4, joined_extensions(rule))
      .bind(5, rule.pattern)
      .bind(6, rule.destination)
      .bind(7, rule.action)
      .bind(8, rule.folder_id)
      .bind(9, rule.notification_message)
      .bind(10, int64_t{rule.normalize_extensions ? 1 : 0})
      .bind(11, rule.extension_mappings)
      .bind(12, to_compact_json(rule.options));
}

// Builds one rule from the row the statement stands on. The indexes follow the column order of the
// SELECT in rules_of, with id at 0, so the two must be changed together.
common::Result<Rule> read_rule(const sql::Statement& row) {
  using S = sql::Statement;
  Rule rule;
  std::string extensions;
  std::string options_text;
  sql::RowReader in(row);
  in.read(0, rule.id, &S::i64)
      .read(1, rule.name, &S::text)
      .read(2, rule.priority, &S::i32)
      .read(3, rule.enabled, &S::boolean)
      .read(4, extensions, &S::text)
      .read(5, rule.pattern, &S::optional_text)
      .read(6, rule.destination, &S::text)
      .read(7, rule.action, &S::word<RuleAction>)
      .read(8, rule.folder_id, &S::i64)
      .read(9, rule.notification_message, &S::optional_text)
      .read(10, rule.normalize_extensions, &S::boolean)
      .read(11, rule.extension_mappings, &S::text)
      .read(12, options_text, &S::text);
  // The chain of reads is checked once, here. This has to come before extensions and options_text
  // are used, since a failed read gives them no usable value.
  if (in.failed()) return in.finish(std::move(rule));
  // The column is one comma-joined text, so it goes in as a list of one and comes back as the
  // rule's extension list.
  rule.extensions = normalize_extensions({extensions});
  auto options = options_from_text(options_text);
  if (!options) {
    // Index 12 in the message is the options column of the SELECT, so it must follow if that
    // column moves.
    return common::fail(
        fmt::format("Conversion error from type Text at index: 12, {}", options.error()));
  }
  rule.options = std::move(*options);
  return rule;
}

// One category rule. The name serves twice, as the rule's name and as its destination.
struct BuiltInRule {
  const char* name;
  int32_t priority;
  const char* extensions;
};

// insert_default_rules binds the extensions exactly as written here, without joined_extensions, so
// a new entry needs the same comma-separated form without spaces.
constexpr BuiltInRule kBuiltInRules[] = {
    {"Images", 1, "jpg,jpeg,png,gif,webp,bmp,svg,ico,heic,heif"},
    {"Documents", 2, "pdf,doc,docx,xls,xlsx,ppt,pptx,txt,rtf,odt"},
    {"Archives", 3, "zip,rar,7z,tar,gz,bz2,xz"},
    {"Installers", 4, "exe,msi,msix,appx"},
    {"Music", 5, "mp3,wav,flac,aac,ogg,wma,m4a"},
    {"Videos", 6, "mp4,avi,mkv,mov,wmv,flv,webm"},
    // The catch-all comes after every category and after user rules below 99.
    {"Others", 99, "*"},
};

// Lower priority numbers come first, and rules with equal priority follow their id, which keeps
// the order fixed from one read to the next. An empty table gives an empty list, not an error.
common::Result<std::vector<Rule>> rules_of(const StoreLock& store) {
  TARNU_ASSIGN_OR_RETURN(sql::Statement select,
                         sql::Statement::kept(store,
                                              "SELECT id, name, priority, enabled, extensions, "
                                              "pattern, destination, action, folder_id, "
                                              "notification_message, normalize_extensions, "
                                              "extension_mappings, options FROM rules ORDER BY "
                                              "priority, id"));
  std::vector<Rule> rules;
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) return rules;
    // One unreadable row fails the whole listing: the rules gathered so far are dropped and the
    // caller gets the error instead of a shortened list.
    TARNU_ASSIGN_OR_RETURN(Rule rule, read_rule(select));
    rules.push_back(std::move(rule));
  }
}

// The list handed out as it was read: no holder can change it, so it is shared.
common::Result<SharedRules> shared_rules_of(const StoreLock& store) {
  TARNU_ASSIGN_OR_RETURN(std::vector<Rule> rules, rules_of(store));
  return std::make_shared<const std::vector<Rule>>(std::move(rules));
}

// Stores the rule as a new row and returns its new id. Any id already in the rule is ignored.
common::Result<int64_t> insert_rule(const StoreLock& store, const Rule& rule) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement insert,
      sql::Statement::kept(
          store,
          "INSERT INTO rules (name, priority, enabled, extensions, pattern, destination, action, "
          "folder_id, notification_message, normalize_extensions, extension_mappings, options) "
          "VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  bind_rule_columns(insert, rule);
  TARNU_RETURN_IF_FAILED(insert.run());
  // SQLite keeps this value per connection and the next insert overwrites it, so it is read
  // straight after the insert, under the same store lock.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(store.connection()));
}

// Whether `adding` more rules may be stored beside those kept, in the write transaction
// that stores them.
common::Status room_for(const StoreLock& store, size_t adding) {
  TARNU_ASSIGN_OR_RETURN(sql::Statement count,
                         sql::Statement::kept(store, "SELECT COUNT(*) FROM rules"));
  // COUNT(*) yields one row even for an empty table, so only failure of the step is checked, not
  // whether a row came.
  TARNU_RETURN_IF_FAILED(count.step());
  TARNU_ASSIGN_OR_RETURN(const int64_t kept, count.i64(0));
  // The limit itself is allowed: with kMaxRules - 1 kept, adding 1 passes and adding 2 fails.
  if (static_cast<size_t>(kept) + adding <= kMaxRules) return {};
  return common::fail(
      fmt::format("At most {} rules can be kept: {} are kept and {} more would "
                  "pass that",
                  kMaxRules, kept, adding));
}

}  // namespace

// Returns a copy the caller may change freely, without touching the shared list it was copied
// from.
common::Result<std::vector<Rule>> get_rules() {
  StoreLock store;
  return sql::reuse_or_read(store, &sql::ReusedReads::rules, shared_rules_of)
      .map([](const SharedRules& rules) { return *rules; });
}

// Works under the lock the read transaction already holds instead of taking a StoreLock, and hands
// out the shared list without copying it.
common::Result<SharedRules> get_rules(const ReadTransaction& reads) {
  return sql::reuse_or_read(reads.lock(), &sql::ReusedReads::rules, shared_rules_of);
}

common::Result<int64_t> add_rule(const Rule& rule) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Result<int64_t> {
    // Counting inside the write transaction keeps another writer from adding a rule between the
    // check and the insert.
    TARNU_RETURN_IF_FAILED(room_for(store, 1));
    return insert_rule(store, rule);
  });
}

// Overwrites every column of the row with this id, so the caller passes a complete rule, not just
// the changed fields. The number of rows stays the same, so room_for is not needed.
common::Status update_rule(const Rule& rule) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement update,
        sql::Statement::kept(
            store,
            "UPDATE rules SET name=?1, priority=?2, enabled=?3, extensions=?4, pattern=?5, "
            "destination=?6, action=?7, folder_id=?8, notification_message=?9, "
            "normalize_extensions=?10, "
            "extension_mappings=?11, options=?12 WHERE id=?13"));
    bind_rule_columns(update, rule);
    update.bind(13, rule.id);
    return update.run();
  });
}

common::Status delete_rule(int64_t id) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(sql::Statement remove,
                           sql::Statement::kept(store, "DELETE FROM rules WHERE id=?1"));
    return remove.bind(1, id).run();
  });
}

common::Result<int64_t> import_rules(const std::vector<Rule>& rules, bool replace) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Result<int64_t> {
    // Deleting comes before the count, so a replacing import is measured against an empty table.
    // With kMaxRules rules kept, importing one more fails without replace and passes with it.
    // Replacing with an empty list clears the table and returns 0.
    if (replace) TARNU_RETURN_IF_FAILED(sql::run_kept(store, "DELETE FROM rules"));
    TARNU_RETURN_IF_FAILED(room_for(store, rules.size()));
    for (const Rule& rule : rules) {
      TARNU_RETURN_IF_FAILED(insert_rule(store, rule));
    }
    return static_cast<int64_t>(rules.size());
  });
}

common::Status insert_default_rules() {
  StoreLock store;
  // All of them or none: a start that fails halfway tries again whole next time.
  return sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(sql::Statement count,
                           sql::Statement::kept(store, "SELECT COUNT(*) FROM rules"));
    TARNU_RETURN_IF_FAILED(count.step());
    TARNU_ASSIGN_OR_RETURN(const int64_t rows, count.i64(0));
    // Having no rows is the only test. A deleted category stays away while any other rule remains,
    // but once the table is empty the next call inserts the whole set again.
    if (rows > 0) return {};
    for (const BuiltInRule& rule : kBuiltInRules) {
      // Columns not named here, such as enabled and options, take their defaults from the table
      // definition.
      TARNU_ASSIGN_OR_RETURN(
          sql::Statement insert,
          sql::Statement::kept(store,
                               "INSERT INTO rules (name, priority, extensions, destination, "
                               "action, folder_id) VALUES "
                               "(?1, ?2, ?3, ?4, 'move', 0)"));
      insert.bind(1, rule.name)
          .bind(2, int64_t{rule.priority})
          .bind(3, rule.extensions)
          .bind(4, rule.name);
      // Returning the failed status from the lambda is what makes the transaction fail as a whole,
      // so rows inserted earlier in the loop are not kept.
      if (auto done = insert.run(); !done) return done;
    }
    return {};
  });
}

}  // namespace db
