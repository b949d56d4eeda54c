// The database schema: the ordered statements that Store::Migrate runs at
// every opening. There is no version table; each CREATE carries IF NOT
// EXISTS and each ADD COLUMN fails harmlessly once its column exists. New
// statements go at the end only: the order is part of the format.
#pragma once

#include <span>
#include <string_view>

namespace velmar::store {

std::span<const std::string_view> Migrations();

}  // namespace velmar::store
