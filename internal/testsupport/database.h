// A private PostgreSQL database for each test that needs one.
//
// The server comes from DATABASE_URL (scripts/with-postgres.sh starts a throwaway
// cluster and sets it). Each call creates a new, empty, uniquely named database on
// that server, so tests never see each other's rows, even across test binaries
// running in parallel. Safe to call from several threads.
#pragma once

#include <string>

namespace velmar::testsupport {

// Creates a fresh database and returns its URL: DATABASE_URL with the database
// name replaced and its query parameters kept. When DATABASE_URL is unset,
// malformed or the server cannot be reached, prints why and aborts the test
// binary: a database test must fail, never pass by skipping.
std::string FreshDatabaseURL();

}  // namespace velmar::testsupport
