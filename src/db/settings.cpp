// The single settings row, read with the fallbacks of columns that older files lacked.
#include "db/sqlite_statement.h"

namespace db {
namespace {

// The first five columns are strict; a later column that cannot be read takes its
// column default instead.
template <class T>
T or_fallback(common::Result<T> value, T fallback) {
  // The fallback replaces only a read that failed. A stored 0 is read successfully and stays 0,
  // even where the fallback is 1.
  return value ? *value : fallback;
}

// Reads the row by position: the indexes below, 0 to 14, follow the column order of this SELECT.
common::Result<AppSettings> settings_of(const StoreLock& store) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement select,
      sql::Statement::kept(
          store,
          "SELECT id, language, theme, telemetry_enabled, first_run, autostart, "
          "grace_period_seconds, "
          "lock_check_enabled, auto_update_enabled, schedule_enabled, schedule_times_per_day, "
          "schedule_time_1, schedule_time_2, schedule_time_3, schedule_time_4 FROM settings LIMIT "
          "1"));
  TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
  // An empty table is an error here; the fallbacks below stand in for single columns, not for a
  // missing row.
  if (!row) return sql::no_rows();

  using S = sql::Statement;
  const sql::Statement& r = select;
  AppSettings s;
  // The two flags are read as numbers first, so any value other than 0 counts as true.
  int32_t telemetry = 0;
  int32_t first_run = 0;
  sql::RowReader in(r);
  in.read(0, s.id, &S::optional_i64)
      .read(1, s.language, &S::text)
      .read(2, s.theme, &S::text)
      .read(3, telemetry, &S::i32)
      .read(4, first_run, &S::i32);
  // Leaves before the lenient reads, so a bad language or theme fails the call instead of yielding
  // half-filled settings.
  if (in.failed()) return in.finish(std::move(s));
  s.telemetry_enabled = telemetry != 0;
  s.first_run = first_run != 0;

  s.autostart = or_fallback(r.i32(5), 1) != 0;
  // The fallback is spelled as int64_t because or_fallback takes one type for both arguments; a
  // plain 300 is an int and would not compile.
  s.grace_period_seconds = or_fallback(r.i64(6), int64_t{300});
  s.lock_check_enabled = or_fallback(r.i32(7), 1) != 0;
  s.auto_update_enabled = or_fallback(r.i32(8), 1) != 0;
  s.schedule_enabled = or_fallback(r.i32(9), 0) != 0;
  s.schedule_times_per_day = or_fallback(r.i64(10), int64_t{1});
  s.schedule_time_1 = r.text_if_text(11);
  s.schedule_time_2 = r.text_if_text(12);
  s.schedule_time_3 = r.text_if_text(13);
  s.schedule_time_4 = r.text_if_text(14);
  return s;
}

}  // namespace

common::Result<AppSettings> get_settings() {
  StoreLock store;
  return sql::reuse_or_read(store, &sql::ReusedReads::settings, settings_of);
}

// Uses the lock the read transaction already holds, with the same reader as the overload above.
common::Result<AppSettings> get_settings(const ReadTransaction& reads) {
  return sql::reuse_or_read(reads.lock(), &sql::ReusedReads::settings, settings_of);
}

// Writes every column of the row whose id is s.id, so start from the result of get_settings and
// change fields there. Fallbacks are saved too: a grace period that could not be read comes back
// as 300, and the next update stores 300.
common::Status update_settings(const AppSettings& s) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement update,
        sql::Statement::kept(
            store,
            "UPDATE settings SET language=?1, theme=?2, telemetry_enabled=?3, first_run=?4, "
            "autostart=?5, "
            "grace_period_seconds=?6, lock_check_enabled=?7, auto_update_enabled=?8, "
            "schedule_enabled=?9, "
            "schedule_times_per_day=?10, schedule_time_1=?11, schedule_time_2=?12, "
            "schedule_time_3=?13, "
            "schedule_time_4=?14 WHERE id=?15"));
    const auto flag = [](bool value) { return int64_t{value ? 1 : 0}; };
    // Parameters 1 to 14 carry the same numbers as the columns in the SELECT of settings_of, and
    // the id, column 0 there, comes last as 15.
    update.bind(1, s.language)
        .bind(2, s.theme)
        .bind(3, flag(s.telemetry_enabled))
        .bind(4, flag(s.first_run))
        .bind(5, flag(s.autostart))
        .bind(6, s.grace_period_seconds)
        .bind(7, flag(s.lock_check_enabled))
        .bind(8, flag(s.auto_update_enabled))
        .bind(9, flag(s.schedule_enabled))
        .bind(10, s.schedule_times_per_day)
        .bind(11, s.schedule_time_1)
        .bind(12, s.schedule_time_2)
        .bind(13, s.schedule_time_3)
        .bind(14, s.schedule_time_4)
        .bind(15, s.id);
    return update.run();
  });
}

}  // namespace db
