// A private PostgreSQL database for each test that needs one.
//
// The server comes from DATABASE_URL (scripts/with-postgres.sh starts a throwaway
// cluster and sets it). Each call creates a new, uniquely named database on that
// server, so tests never see each other's rows, even across test binaries
// running in parallel. Safe to call from several threads.
#pragma once

#include <functional>
#include <string>

namespace velmar::testsupport {

// Creates a fresh, empty database and returns its URL: DATABASE_URL with the
// database name replaced and its query parameters kept. When DATABASE_URL is
// unset, malformed or the server cannot be reached, prints why and aborts the
// test binary: a database test must fail, never pass by skipping.
std::string FreshDatabaseURL();

// Fills a database given its URL; returns "" on success, else why it failed.
// It must close every connection it opened before returning.
using DatabaseFiller = std::function<std::string(const std::string& url)>;

// Creates a fresh database as a copy of a template and returns its URL. The
// template, named after `key` (letters, digits and underscores; a new key for
// new contents), is made once per server by whichever test process asks
// first: an empty database that `fill` fills. Every other caller, in any
// process, waits for it and copies it. Aborts like FreshDatabaseURL, also
// when `fill` fails.
std::string CopyOfTemplateURL(const std::string& key, const DatabaseFiller& fill);

}  // namespace velmar::testsupport
