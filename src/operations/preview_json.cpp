// The JSON forms of previews, their entries and the results of applied entries.
#include "operations/operations.h"

namespace operations {
namespace {

// Absent text becomes null, so its key stays in the object, and an empty string stays distinct
// from none.
common::Json optional_text(const std::optional<std::string>& text) {
  return text ? common::Json(*text) : common::Json(nullptr);
}

}  // namespace

common::Json to_json(const PreviewEntry& entry) {
  return common::Json{{"id", entry.id},
                      {"source", entry.source},
                      {"destination", optional_text(entry.destination)},
                      {"rule", entry.rule},
                      {"action", entry.action},
                      {"size", entry.size},
                      {"warning", entry.warning},
                      {"error", optional_text(entry.error)}};
}

common::Json to_json(const Preview& preview) {
  // Starting from an explicit array keeps the entries of an empty preview an array.
  common::Json entries = common::Json::array();
  for (const auto& entry : preview.entries) entries.push_back(to_json(entry));
  return common::Json{{"id", preview.id}, {"entries", std::move(entries)}};
}

// Writes the text straight into the string instead of building a Json tree first, so a key changed
// in to_json for a preview or an entry needs the same change here.
void append_compact_json(std::string& out, const Preview& preview) {
  db::CompactObject object(out);
  object.member("id", preview.id);
  // The array's brackets and commas are written by hand; only the objects go through
  // CompactObject.
  std::string& entries = object.open_member("entries");
  entries += '[';
  for (const PreviewEntry& entry : preview.entries) {
    // Comparing addresses, not values, finds the first entry, so a duplicate of it still gets its
    // comma: three entries take two commas.
    if (&entry != &preview.entries.front()) entries += ',';
    // The keys of to_json(PreviewEntry), in its order.
    db::CompactObject(entries)
        .member("id", entry.id)
        .member("source", entry.source)
        .member("destination", entry.destination)
        .member("rule", entry.rule)
        .member("action", entry.action.text())
        .member("size", entry.size)
        .member("warning", entry.warning)
        .member("error", entry.error)
        .end();
  }
  entries += ']';
  object.end();
}

common::Json to_json(const OperationResult& result) {
  return common::Json{{"id", result.id},
                      {"source", result.source},
                      {"success", result.success},
                      {"error", optional_text(result.error)}};
}

}  // namespace operations
