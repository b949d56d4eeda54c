// The database of a test that uses the store: a copy of one template that
// the store's migrations filled once per server, instead of an empty
// database that each test migrates again (every schema statement, most of a small
// test's time). Tests of the migrations themselves start from
// testsupport::FreshDatabaseURL().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/schema.h"
#include "store/store.h"
#include "testsupport/database.h"

namespace velmar::store {

inline std::string MigratedTestDatabaseURL() {
  // Named after the statements' text, so a changed schema gets a template
  // of its own on a server that outlives one build.
  static const std::string key = [] {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::string_view statement : Migrations()) {
      for (char c : statement) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      hash = (hash ^ 0xffu) * 1099511628211ull;
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(hex);
  }();
  return testsupport::CopyOfTemplateURL(key, [](const std::string& url) -> std::string {
    auto opened = Store::Open(base::Context::Background(), url);
    return opened.ok() ? "" : opened.error().Message();  // the store closes its connections as it goes
  });
}

}  // namespace velmar::store
