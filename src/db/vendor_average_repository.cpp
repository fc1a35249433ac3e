/*
 * Keeps a running invoice average per profile, entity and normalized vendor name, and looks it up
 * again. An update reads the stored count and total, then writes either the new figures or a first
 * row; a lookup reads only the stored average. Both paths normalize the name in the same way,
 * which is what makes them meet on the same row.
 */
#include "db/vendor_average_repository.h"

#include "db/statements.h"
#include "util/encoding.h"
#include "util/time.h"
#include "util/utf8.h"

#include <utility>

namespace quorvik {

// For example, "  ACME Ltd " becomes "acme ltd". Stored rows are keyed by this result, so a change
// here would stop existing rows from matching.
std::string normalize_vendor_name(std::string_view name) { return utf8_lower(utf8_trim(name)); }

// The new figures are computed here from values read earlier, so the caller must hold the
// connection across the whole call, or two updates could start from the same count and one invoice
// would be lost.
void update_vendor_average_on(Connection& c, const VendorInvoice& v) {
  const std::string vendor = normalize_vendor_name(v.vendor_name);
  const std::string now = now_rfc3339();
  struct Totals {
    int64_t count;
    double total;
  };
  auto totals = query_one(
      c,
      "SELECT invoice_count, total_amount FROM vendor_averages WHERE profile_id = ?1 AND entity_id = ?2 AND "
      "vendor_name_normalized = ?3",
      [](const Statement& st) -> Result<Totals> {
        TRY_INTO(count, st.int64(0));
        TRY_INTO(total, st.real(1));
        return Totals{count, total};
      },
      v.profile_id, v.entity_id, vendor);
  if (totals) {
    // The average is derived from the total rather than from the previous average: a count of 2
    // and a total of 300 with an amount of 150 give 3, 450 and an average of 150.
    const int64_t count = totals->count + 1;
    const double total = totals->total + v.amount;
    const double average = total / static_cast<double>(count);
    auto r = execute(c,
                     "UPDATE vendor_averages SET invoice_count = ?1, total_amount = ?2, average_amount = ?3, "
                     "last_invoice_date = ?4, updated_at = ?5 WHERE profile_id = ?6 AND entity_id = ?7 AND "
                     "vendor_name_normalized = ?8",
                     count, total, average, v.invoice_date, now, v.profile_id, v.entity_id, vendor);
    if (!r) repo_log()->warn("Failed to update vendor_averages: {}", r.error());
    repo_log()->debug("Updated vendor average: {} -> {:.2f} (count: {})", vendor, average, count);
  } else {
    // The first invoice is its own average, so ?5 fills both the total and the average, with a
    // count of 1.
    auto r = execute(c,
                     "INSERT INTO vendor_averages (id, profile_id, entity_id, vendor_name_normalized, invoice_count, "
                     "total_amount, average_amount, last_invoice_date, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5, "
                     "?6, ?7)",
                     uuid_v4(), v.profile_id, v.entity_id, vendor, v.amount, v.invoice_date, now);
    if (!r) repo_log()->warn("Failed to insert vendor_averages: {}", r.error());
    repo_log()->debug("Created vendor average: {} -> {:.2f}", vendor, v.amount);
  }
}

// ---------------------------------------------------------------------------------------
// VendorAverageRepository

Task<Result<std::optional<double>>> VendorAverageRepository::get_vendor_average(std::string profile_id,
                                                                                std::string entity_id,
                                                                                std::string vendor_name) const {
  const std::string vendor = normalize_vendor_name(vendor_name);
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  auto r = query_one(
      *lock,
      "SELECT average_amount FROM vendor_averages WHERE profile_id = ?1 AND entity_id = ?2 AND vendor_name_normalized "
      "= ?3",
      [](const Statement& st) { return st.real(0); }, profile_id, entity_id, vendor);
  if (!r) {
    // A vendor without a row is a normal answer, an empty optional; other failures go to the
    // caller as errors.
    if (is_no_rows(r.error())) co_return std::optional<double>{};
    co_return std::move(r).error();
  }
  co_return std::optional<double>(*r);
}

Task<void> VendorAverageRepository::update_vendor_average(std::string profile_id, std::string entity_id,
                                                          std::string vendor_name, double amount,
                                                          std::optional<std::string> invoice_date) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The update runs without suspending, so the lock taken above covers both its read and its
  // write.
  update_vendor_average_on(*lock, VendorInvoice{std::move(profile_id), std::move(entity_id), std::move(vendor_name),
                                                amount, std::move(invoice_date)});
}
}  // namespace quorvik
