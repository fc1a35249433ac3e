#pragma once
// The vendor_averages table (the rules of every repository: db/statements.h).

#include "db/database.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// One invoice of a vendor, as it is folded into the vendor's running average.
struct VendorInvoice {
  std::string profile_id;
  std::string entity_id;
  std::string vendor_name;
  double amount = 0.0;
  std::optional<std::string> invoice_date;
};

// Unicode white space trimmed at both ends, then Unicode lower case.
std::string normalize_vendor_name(std::string_view name);

// Folds one invoice into the vendor's running average, on a connection the caller holds:
// alone, or inside the commit of a result. Failures are logged, never passed on.
void update_vendor_average_on(Connection& c, const VendorInvoice& v);

class VendorAverageRepository {
 public:
  explicit VendorAverageRepository(DatabasePtr db) : db_(std::move(db)) {}

  // Absent when the vendor has no row yet.
  Task<Result<std::optional<double>>> get_vendor_average(std::string profile_id, std::string entity_id,
                                                         std::string vendor_name) const;
  // Folds one invoice into the vendor's running average (count, total, total / count) under
  // one hold of the lock. Failures are logged, never passed on.
  Task<void> update_vendor_average(std::string profile_id, std::string entity_id, std::string vendor_name,
                                   double amount, std::optional<std::string> invoice_date) const;

 private:
  DatabasePtr db_;
};

}  // namespace quorvik
