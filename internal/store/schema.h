// The database schema: the ordered statements that Store::Migrate runs on a
// database whose version (the count of statements it has had, kept in the
// table schema_version) is behind this list. Each CREATE carries IF NOT
// EXISTS and each ADD COLUMN fails harmlessly once its column exists, so a
// run over a partly migrated database is safe. New statements go at the end
// only: the order and the count are part of the format.
#pragma once

#include <span>
#include <string_view>

namespace velmar::store {

std::span<const std::string_view> Migrations();

}  // namespace velmar::store
