// The fake Tally's master book: ledgers, groups, stock items and units per company, which the
// master Imports that Tally accepts change (ACTION Create adds a master, Alter changes its
// fields, Delete removes it), and which answers the master read-back's filtered collection
// (one exact name, one type, in the company the request names). Install once per fake; every
// call is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_tally.hpp"

namespace tally_agent::testing {

struct BookMaster {
  std::string company;
  std::string type;  // Tally's element tag: LEDGER, GROUP, STOCKITEM or UNIT
  std::string name;
  // Child elements as Tally stores them (PARENT, GSTIN, BASEUNITS, ORIGINALNAME, ...).
  std::map<std::string, std::string> fields;
  std::string guid;  // given on create when empty
  std::int64_t master_id = 0;
  std::int64_t alter_id = 0;
};

class FakeTallyMasterBook {
 public:
  // `readback_id`: the collection ID whose requests this book answers.
  explicit FakeTallyMasterBook(FakeTally& tally, std::string readback_id = "Wexel Master Readback");

  void add(BookMaster master);
  void add(const std::string& company, const std::string& type, const std::string& name,
           std::map<std::string, std::string> fields);
  // The master of that type (any case) and exact name in the company, if any.
  std::optional<BookMaster> find(const std::string& company, const std::string& type, const std::string& name) const;
  std::vector<BookMaster> all() const;
  // Master Imports that changed the book.
  int applied_imports() const;
  // Also answers a second node of the same name (Tally holding a duplicate).
  void duplicate_next_answers(int count);

  // A master Import for one master: <TALLYMESSAGE><{type} NAME=... ACTION=...> with `fields`.
  static std::string import_xml(const std::string& company, const std::string& type, const std::string& name,
                                const std::map<std::string, std::string>& fields, const std::string& action = "Create");

 private:
  void apply(const TallyEnvelope& envelope, const FakeAnswer& answer);
  FakeAnswer readback(const TallyEnvelope& envelope);

  FakeTally& tally_;
  mutable std::mutex mu_;
  std::vector<BookMaster> masters_;
  std::int64_t next_id_ = 1000;
  int applied_ = 0;
  int duplicates_ = 0;
};

}  // namespace tally_agent::testing
