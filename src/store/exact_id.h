#pragma once
// Device ids are exact bytes: the broker, the topics, the lanes and the push
// keys know them so, whatever the collation of a table's `dev_id` column
// (case-insensitive, trailing spaces ignored, accents folded by default).
// Every condition on an id pairs the indexed comparison, which finds the
// candidate rows through the column's index, with a binary one, which keeps
// only the row of exactly that id.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnvale::store {

// "`column` = v AND CAST(`column` AS BINARY) = CAST(v AS BINARY)". `value`
// is "?" (then the id is bound twice, see exactIdParams) or an SQL literal.
std::string exactId(std::string_view column, std::string_view value = "?");

// The same for a list of n ids: every id bound twice, the list after itself.
std::string exactIdIn(std::string_view column, std::size_t n);

}  // namespace tarnvale::store
