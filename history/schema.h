#pragma once

class Connection;

namespace history_schema {

// Makes the table and its indexes in a new database, or checks that an
// existing one is a history database of this layout. Throws
// std::runtime_error.
void create(Connection& db);
// Checks, for a reader, that the database is one. Throws std::runtime_error.
void check(Connection& db);

}  // namespace history_schema
