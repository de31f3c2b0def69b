#pragma once
// Rows of the `devices` table as the server tests set them up and read them:
// stored digests that match the documents, the way the service keeps them.
#include <string>

#include "support/mariadb_admin.h"

namespace tarnvale::testing {

// Sets each stored digest of the rows `where` selects to the MD5 of the
// document beside it (of '' for a NULL document).
void matchStoredDigests(MariadbAdmin& db, const std::string& where = "TRUE");
// How many rows hold a digest that differs from the MD5 of its document.
int mismatchedDigests(MariadbAdmin& db);
// One column (or expression) of a device's first row; "<NULL>" for NULL.
std::string deviceColumn(MariadbAdmin& db, const std::string& devId, const std::string& column);

}  // namespace tarnvale::testing
