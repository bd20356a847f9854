#pragma once
// What the other data rooms ask of the table room about a dataset whose
// files they write, rename or remove themselves (a raster's value table, a
// scratch table): to let go of this process's open table of it first, to
// keep the host field types registered for its fields (types a dBASE file
// cannot tell apart) true, and to write a new table's records straight into
// its .dbf.
#include <memory>
#include <string>

#include "host/table/Table.h"

namespace korvane::host::data {

class DbfRecordWriter;   // host/table/DbfFile.h

// Closes this process's open table of the dataset at base (folder/name,
// without extension), if it has one: the next open reads the files anew.
void closeOpenTable(const std::string& base);

// Drops the registered field types of the dataset whose .dbf is dbfPath.
void forgetDataset(const std::string& dbfPath);
// Registers toDbf's fields with the types registered for fromDbf's.
void copyDatasetTypes(const std::string& fromDbf, const std::string& toDbf);

// The writer of the records of t, a table just created at dbfPath, straight
// into its .dbf (see DbfFile.h); nullptr when its rows go through the
// driver.
std::unique_ptr<DbfRecordWriter> directRecordWriter(Table& t, const std::string& dbfPath);

// ASCII lower case (names of fields and extensions).
std::string lower(std::string s);

}  // namespace korvane::host::data
