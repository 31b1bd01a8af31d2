#pragma once

#include <cstdint>

class Connection;

namespace history_schema {

// Makes the table and its indexes in a new database, or checks that an
// existing one is a history database of this layout. Throws
// std::runtime_error.
void create(Connection& db);
// Refuses, only reading it, a database that holds tables but none of ours.
void refuse_foreign(Connection& db);
// Checks, for a reader, that the database is one, of a layout this program
// reads; returns the layout. Throws std::runtime_error.
std::int64_t check(Connection& db);

}  // namespace history_schema
