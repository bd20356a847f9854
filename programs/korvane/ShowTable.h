#pragma once
// The table korvane show-table writes.
#include <ostream>

#include "host/table/Table.h"

namespace korvane::app {

// Writes the attribute fields of a table: one line of field names, then
// one line per row in object-id order, values separated by tabs (control
// characters in names and values escaped).
void printTable(host::Table& table, std::ostream& out);

}  // namespace korvane::app
